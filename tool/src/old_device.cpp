#include "old_device.h"

#include "cache.h"
#include "output.h"
#include "paths.h"
#include "process.h"

#include <elf_file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace rustload {

namespace {

// Before 2.34 these held functions that are libc's now.
const std::set<std::string> merged_into_libc{"libpthread.so.0", "libdl.so.2", "librt.so.1", "libutil.so.1",
                                             "libanl.so.1"};

// The buffer starts as zeros, so a file that cannot be opened or is shorter than four bytes fails
// the match, as does a text linker script.
bool is_elf(const fs::path& file) {
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, 4);
  return magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Empty fields in the middle are kept, but a separator at the end adds none: "armel\n" split at
// the newline gives just "armel".
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  return fields;
}

// libc's default (newest) version of each function it defines.
std::map<std::string, std::string> newest_libc_functions(const fs::path& libc_file) {
  const check::Library libc = check::read_library_file(libc_file.string());
  if (libc.unreadable) fail("cannot read {}: {}", libc_file.string(), *libc.unreadable);
  std::map<std::string, std::string> newest;
  for (const check::Symbol& symbol : libc.dynamic_symbols) {
    // A hidden version is the foo@OLD kind, kept for programs linked long ago. Skipping those
    // leaves the default one, foo@@NEW, for each name.
    if (!symbol.defined || symbol.hidden_version || symbol.version < 0) continue;
    if (symbol.type != STT_FUNC && symbol.type != STT_GNU_IFUNC) continue;
    const std::string version = check::version_name(libc, symbol.version);
    if (version.rfind("GLIBC_", 0) == 0) newest[symbol.name] = version;
  }
  return newest;
}

// One function to put back in its former library: old_version is what rustload-cc lists for it at
// the device's glibc, newest_version the libc default that its stub jumps to.
struct Moved {
  std::string name, old_version, newest_version;
};

// A library of the functions that at `glibc` lived in `library`: each jumps to libc's
// newest version of itself, under the version names of the toolchain's placeholder.
void make_moved_library(const std::string& library, const std::vector<Moved>& functions, const fs::path& work,
                        const fs::path& output) {
  const check::Library placeholder = check::read_library_file((fs::path(toolchain_sysroot) / "lib" / library).string());
  std::map<std::string, std::string> in_node;
  std::string assembly = "\t.syntax unified\n\t.arm\n\t.text\n";
  int n = 0;
  for (const Moved& moved : functions) {
    // If pthread_create is function 0, moved_0 is exported as pthread_create at its old version
    // and branches to newest_0, which is bound to pthread_create at libc's newest. A lone branch
    // leaves the argument registers, the stack and the return address alone, so it works for any
    // signature and libc returns straight to the caller. Numbered labels keep the two versions of
    // one name apart in the assembly.
    assembly += fmt::format(
        "\t.p2align 2\n\t.globl\tmoved_{0}\n\t.type\tmoved_{0}, %function\nmoved_{0}:\n\tb\tnewest_{0}(PLT)\n"
        "\t.size\tmoved_{0}, .-moved_{0}\n\t.symver\tmoved_{0}, {1}@{2}\n\t.symver\tnewest_{0}, {1}@{3}\n",
        n, moved.name, moved.old_version, moved.newest_version);
    in_node[moved.old_version] += " " + moved.name + ";";
    ++n;
  }
  std::string map;
  bool first = true;
  // Nodes without functions are written too, so that programs asking for those version names still
  // find them defined. The first node also carries the catch-all that keeps the numbered labels
  // out of the exports, for example "GLIBC_2.4 { global: pthread_create; local: *; };".
  for (const auto& [index, node] : placeholder.version_definitions) {
    const std::string& names = in_node[node];
    map += fmt::format("{} {{{}{}{} }};\n", node, names.empty() ? "" : " global:", names, first ? " local: *;" : "");
    first = false;
  }
  const fs::path source = work / (library + ".s"), version_script = work / (library + ".map");
  write_file_atomically(source, assembly);
  write_file_atomically(version_script, map);
  // The soname must be the old library's, because programs ask for it by that name. With -nostdlib
  // no start files or default libraries come in, and the newest_ symbols resolve against the
  // libc.so.6 named here.
  output_of({.argv = {"arm-linux-gnueabi-gcc", "-shared", "-nostdlib", "-Wl,-soname," + library,
                      "-Wl,--version-script=" + version_script.string(), "-Wl,--hash-style=both", "-o",
                      output.string(), source.string(), (fs::path(toolchain_sysroot) / "lib" / "libc.so.6").string()}});
}

}  // namespace

fs::path host_source(const std::string& relative) {
  const Layout& tool = layout();
  fs::path source = tool.installed ? tool.prefix / "share" / "rustload" / "host-sources" / relative
                                   : tool.source_dir / "examples" / relative;
  if (!fs::exists(source)) fail("{} is missing: reinstall the rustload-tools package", printable(source.string()));
  return source;
}

void build_host(Glibc glibc, const fs::path& source, const fs::path& output) {
  std::vector<std::string> argv{layout().host_tool("rustload-cc").string(), "--glibc", glibc.text(), "-march=armv5te",
                                "-marm", "-mfloat-abi=soft", "-O2", "-o", output.string(), source.string()};
  // Before glibc 2.34 dlopen and its kin are in libdl, not libc. Of the two hosts made here, only
  // the C++ one is linked with it.
  if (source.extension() == ".cpp") argv.push_back("-ldl");
  output_of({.argv = argv});
}

void make_old_device(Glibc glibc, const fs::path& dir) {
  const fs::path sysroot_lib = fs::path(toolchain_sysroot) / "lib";
  if (!fs::exists(sysroot_lib / "ld-linux.so.3"))
    fail("{} has no ld-linux.so.3: make deps installs the armel toolchain", sysroot_lib.string());
  const fs::path lib = dir / "lib", hosts = dir / "hosts", work = dir / "work";
  fs::create_directories(lib);
  fs::create_directories(hosts);
  fs::create_directories(work);
  fs::permissions(dir, fs::perms(0755));
  // The runtime libraries: ELF files and the links to them, not the linker scripts.
  for (const auto& entry : fs::directory_iterator(sysroot_lib)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".so") == std::string::npos) continue;
    // Links are tested first because is_regular_file follows them, which would store a second full
    // copy of the target under the link's name.
    if (entry.is_symlink())
      fs::copy_symlink(entry.path(), lib / name);
    else if (entry.is_regular_file() && is_elf(entry.path()))
      fs::copy_file(entry.path(), lib / name);
  }
  // The functions that lived in the libraries merged into libc in 2.34, where libc has a
  // default version of each to jump to.
  const std::string listed =
      output_of({.argv = {layout().host_tool("rustload-cc").string(), "--glibc", glibc.text(), "--list-symbols"}});
  const auto newest = newest_libc_functions(sysroot_lib / "libc.so.6");
  std::map<std::string, std::vector<Moved>> moved_by_library;
  std::string moved_list;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split(line, '\t');
    // The fields are library, function and version. Libraries outside the merged set stay as they
    // were copied.
    if (fields.size() < 3 || !merged_into_libc.count(fields[0])) continue;
    auto found = newest.find(fields[1]);
    if (found == newest.end()) continue;
    moved_by_library[fields[0]].push_back({fields[1], fields[2], found->second});
    moved_list += fields[0] + "\t" + fields[1] + "\t" + fields[2] + "\n";
  }
  for (const auto& [library, functions] : moved_by_library) {
    // Removing the copied entry first means the stub library is written as a file of its own, even
    // where the copy was a link.
    fs::remove(lib / library);
    make_moved_library(library, functions, work, lib / library);
  }
  write_file_atomically(work / "moved", moved_list);
  std::vector<std::string> hide{layout().host_tool("hide-glibc-versions").string(), glibc.text(), "--moved",
                                (work / "moved").string()};
  // Links are left out so that each library is passed under its real name and not again through
  // its links. Sorting keeps the command the same whatever order the folder is read in.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(lib))
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  hide.insert(hide.end(), files.begin(), files.end());
  output_of({.argv = hide});
  // The hosts, built for the device's glibc: they stand in for the programs already there.
  build_host(glibc, host_source("device-host/device_host.c"), hosts / "device_host");
  build_host(glibc, host_source("try-host/try_host.cpp"), hosts / "try_host");
  fs::remove_all(work);
}

fs::path old_device(Glibc glibc) {
  // Named for what it is made from: the toolchain's C library, the hider and our hosts'
  // sources, so that a change to any of them makes a new one.
  const std::string made_from = file_content(fs::path(toolchain_sysroot) / "lib" / "libc.so.6") +
                                file_content(layout().host_tool("hide-glibc-versions")) +
                                file_content(host_source("device-host/device_host.c")) +
                                file_content(host_source("try-host/try_host.cpp"));
  // It is used through the link glibc-N, switched by a rename to the newest one made.
  const fs::path devices = cache_dir() / "old-devices";
  const std::string name = "glibc-" + glibc.text();
  const std::string made_name = name + "-" + content_key(made_from);
  const fs::path link = devices / name;
  std::error_code unread;
  // The link holds a bare folder name, so it is compared with made_name and not with a full path.
  // When there is no link yet, read_symlink gives an empty path, which differs, and the device is
  // made.
  if (fs::read_symlink(link, unread) == made_name) return link;
  make_once(devices / made_name, "the old device of glibc " + glibc.text(), [&](const fs::path& dir) {
    statusf("Making", "the old device of glibc {} (once, in {})", glibc.text(), (devices / made_name).string());
    make_old_device(glibc, dir);
  });
  // The process id keeps two runs from using the same temporary link, and the remove clears one
  // left by an earlier process with that id. The rename then replaces the old link in one step, so
  // another run sees either the old device or the new one, never a gap.
  const fs::path new_link = devices / (name + ".link." + std::to_string(getpid()));
  std::error_code failed;
  fs::remove(new_link, failed);
  fs::create_directory_symlink(made_name, new_link, failed);
  if (!failed) fs::rename(new_link, link, failed);
  if (failed) fail("cannot point {} at {}: {}", link.string(), made_name, failed.message());
  return link;
}

namespace {

// A machine that is itself armel reports it as its native architecture and not as a foreign one,
// so both are asked.
bool has_armel_packages() {
  const std::string native = output_of({.argv = {"dpkg", "--print-architecture"}});
  if (native == "armel\n") return true;
  const std::string foreign = output_of({.argv = {"dpkg", "--print-foreign-architectures"}});
  for (const auto& arch : split(foreign, '\n'))
    if (arch == "armel") return true;
  return false;
}

}  // namespace

fs::path debian_hosts() {
  const fs::path place = cache_dir() / "hosts" / "debian-armel";
  if (made_whole(place)) return place;
  return make_once(place, "Debian's armel hosts", [&](const fs::path& dir) {
    if (!has_armel_packages()) {
      if (geteuid() != 0)
        fail("apt knows no armel packages here: run 'sudo dpkg --add-architecture armel && sudo apt-get update', "
             "then try again");
      status("Adding", "the armel architecture to apt (dpkg --add-architecture armel; apt-get update)");
      output_of({.argv = {"dpkg", "--add-architecture", "armel"}});
      output_of({.argv = {"apt-get", "update", "-q"}});
    }
    if (!run({.argv = {"apt-cache", "show", "dash:armel"}, .out = Command::Output::discard,
              .err = Command::Output::discard}).ok()) {
      if (geteuid() != 0) fail("apt's lists have no armel packages yet: run 'sudo apt-get update', then try again");
      output_of({.argv = {"apt-get", "update", "-q"}});
    }
    statusf("Fetching", "Debian's armel dash to host the runs (apt-get download dash:armel, once, into {})",
            place.string());
    TemporaryDir download(place.parent_path(), "download");
    output_of({.argv = {"apt-get", "download", "-q", "dash:armel"}, .cwd = download.path()});
    for (const auto& entry : fs::directory_iterator(download.path()))
      if (entry.path().extension() == ".deb")
        output_of({.argv = {"dpkg-deb", "-x", entry.path().string(), dir.string()}});
    if (!fs::exists(dir / "bin" / "dash")) fail("the package dash:armel holds no bin/dash");
  });
}

}  // namespace rustload
