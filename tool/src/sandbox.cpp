/*
 * Builds the bwrap argument vector that a command runs behind, and checks what goes into it. bwrap
 * carries out its mount options in the order given, so sandboxed lays down the base root first,
 * then fresh /proc, /dev and /tmp, then the caller's folders and the library. The base is the
 * machine's /usr and /etc or, with a device's root, that root's entries, the machine's /usr then
 * moving to a folder of its own. emulator_program and emulator_root must get the same Sandbox as
 * sandboxed, or their paths will not fit the root it makes.
 */
#include "sandbox.h"

#include "output.h"
#include "elf_facts.h"
#include "process.h"

#include <set>

namespace rustload {

namespace {

// What the sandbox makes itself, never taken from a device's root.
bool made_by_sandbox(const std::string& top) { return top == "proc" || top == "dev" || top == "tmp" || top == "data"; }

// The device's root as the sandbox's: each of its top-level entries bound read-only (a
// link made again), and, where a file is put into it, that entry as a writable copy over
// it (an overlay that lives as long as the sandbox) in which the file is bound.
std::vector<std::string> device_root_mounts(const Sandbox& sandbox) {
  const fs::path root = fs::canonical(*sandbox.device_root);
  std::set<std::string> with_files;
  // The first element of an absolute path is "/", the second its top-level name:
  // "/etc/app/config.toml" gives "etc". DEST must have that second element, which
  // parse_device_file ensures.
  for (const auto& [file, dest] : sandbox.files) with_files.insert(*std::next(fs::path(dest).begin()));
  std::vector<std::string> argv{"--ro-bind", "/usr", std::string(host_files_dir) + "/usr"};
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string top = entry.path().filename().string();
    const std::string inside = "/" + top;
    if (made_by_sandbox(top)) continue;
    if (entry.is_symlink()) {
      if (with_files.count(top)) fail("--file: /{} is a link in the device's root: give the path it leads to", top);
      argv.insert(argv.end(), {"--symlink", fs::read_symlink(entry.path()).string(), inside});
    } else if (with_files.count(top) && entry.is_directory()) {
      // bwrap has to create the file's mount point when the device lacks it, which a read-only
      // bind would refuse; the overlay takes that write and leaves the device's root on disk
      // unchanged.
      argv.insert(argv.end(), {"--overlay-src", entry.path().string(), "--tmp-overlay", inside});
    } else {
      argv.insert(argv.end(), {"--ro-bind", entry.path().string(), inside});
    }
  }
  // These follow the folders' own mounts, which would otherwise cover the files.
  for (const auto& [file, dest] : sandbox.files) argv.insert(argv.end(), {"--ro-bind", fs::canonical(file).string(), dest});
  return argv;
}

}  // namespace

std::vector<std::string> emulator_program(const Sandbox& sandbox) {
  if (!sandbox.device_root) return {"qemu-arm"};
  // qemu-arm is the machine's dynamic program: its loader and libraries are under /usr.
  const auto qemu = find_program("qemu-arm");
  if (!qemu) fail("qemu-arm is not installed (make deps installs qemu-user)");
  const fs::path program = fs::canonical(*qemu);
  // Resolving links matters because only /usr is bound under host_files_dir: where /lib64 is a
  // link to usr/lib64, the canonical path starts with /usr and stays valid once prefixed. The
  // loader is started by name because the path recorded in qemu-arm would be looked up in the
  // device's root.
  const fs::path loader = fs::canonical(program_interpreter(file_head(program)));
  const std::string host = host_files_dir;
  return {host + loader.string(), "--library-path", host + loader.parent_path().string() + ":" + host + "/usr/lib",
          host + program.string()};
}

std::string emulator_root(const Sandbox& sandbox, const fs::path& sysroot) {
  return sandbox.device_root ? "/" : sysroot.string();
}

std::pair<fs::path, std::string> parse_device_file(const std::string& given) {
  // The first colon splits, so SRC cannot hold one but DEST can: "a:/etc/x:y" gives "/etc/x:y".
  const auto colon = given.find(':');
  if (colon == std::string::npos) fail("--file {}: give SRC:DEST, a file here and its path on the device", printable(given));
  const fs::path source = given.substr(0, colon);
  const std::string dest = given.substr(colon + 1);
  if (!fs::is_regular_file(source)) fail("--file {}: {} is no file here", printable(given), printable(source.string()));
  const fs::path path(dest);
  // A path with ".." differs from its normal form, and a trailing slash leaves an empty filename.
  // "/etc/hosts" has three elements ("/", "etc", "hosts") and passes; "/hosts" has two and is
  // refused.
  if (!path.is_absolute() || path.lexically_normal() != path || path.filename().empty() ||
      std::distance(path.begin(), path.end()) < 3)
    fail("--file {}: give DEST as an absolute path on the device, in a folder (such as /etc/app/config.toml)",
         printable(given));
  const std::string top = std::next(path.begin())->string();
  if (made_by_sandbox(top))
    fail("--file {}: /{} is made for each run (the application's /tmp is its own, /data holds only the library); give "
         "a path elsewhere on the device",
         printable(given), top);
  return {fs::absolute(source), dest};
}

std::vector<std::string> sandboxed(const Sandbox& sandbox, const std::vector<std::string>& command) {
  const fs::path app_dir = fs::path(fixed_app_path).parent_path();
  std::vector<std::string> argv{"bwrap"};
  if (sandbox.device_root) {
    const std::vector<std::string> root = device_root_mounts(sandbox);
    argv.insert(argv.end(), root.begin(), root.end());
  } else {
    argv.insert(argv.end(), {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc", "--symlink", "usr/bin", "/bin",
                             "--symlink", "usr/sbin", "/sbin", "--symlink", "usr/lib", "/lib", "--symlink",
                             "usr/lib64", "/lib64"});
  }
  // The empty /tmp comes before the shared and writable folders, so one that lies under /tmp stays
  // visible. --clearenv likewise precedes --setenv, or it would wipe PATH and LC_ALL.
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                           "--dir", app_dir.string(), "--die-with-parent", "--unshare-pid",
                           "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
                           "--setenv", "LC_ALL", "C"});
  for (const fs::path& dir : sandbox.shared) {
    const std::string real = fs::canonical(dir).string();
    argv.insert(argv.end(), {"--ro-bind", real, real});
  }
  for (const fs::path& dir : sandbox.writable) {
    const std::string real = fs::canonical(dir).string();
    argv.insert(argv.end(), {"--bind", real, real});
  }
  // Placed after the binds, so that a hidden folder inside a shared one is covered too.
  if (!sandbox.device_root)
    for (const fs::path& dir : sandbox.hidden) argv.insert(argv.end(), {"--tmpfs", fs::canonical(dir).string()});
  if (!sandbox.cwd.empty()) argv.insert(argv.end(), {"--chdir", fs::canonical(sandbox.cwd).string()});
  if (sandbox.app) argv.insert(argv.end(), {"--ro-bind", fs::canonical(*sandbox.app).string(), fixed_app_path});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

void check_sandbox_works() {
  // Only success is remembered: after a failure the next call probes again.
  static bool works = false;
  if (works) return;
  Result probe = run({.argv = {"bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--", "/usr/bin/true"},
                      .err = Command::Output::capture});
  if (!probe.ok()) {
    std::string said = probe.err;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    fail("bubblewrap cannot make a sandbox on this machine (it needs user namespaces, or root): {}", printable(said));
  }
  works = true;
}

}  // namespace rustload
