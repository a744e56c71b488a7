// Makes the hostile tarballs of the device tests from the tests' device root: each holds
// the root (so that it is a device) and one thing a careful attacker or a clumsy user
// would put there. Written with libarchive, which makes device nodes and set-id modes as
// members without root.
//   make_hostile_tarballs ROOT DIR
//   make_hostile_tarballs --deep LEVELS ROOT FILE   (the root and one folder LEVELS deep, for make bench)
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Tarball {
  archive* out;
  explicit Tarball(const fs::path& file, bool gzip = false) : out(archive_write_new()) {
    archive_write_set_format_pax_restricted(out);
    if (gzip) archive_write_add_filter_gzip(out);
    if (archive_write_open_filename(out, file.c_str()) != ARCHIVE_OK) {
      std::fprintf(stderr, "make_hostile_tarballs: %s\n", archive_error_string(out));
      std::exit(2);
    }
  }
  ~Tarball() {
    archive_write_close(out);
    archive_write_free(out);
  }
  void add(const std::string& name, mode_t type, mode_t perm, const std::string& data = "", const std::string& link = "",
           dev_t rdev = 0, const std::string& hardlink = "") {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, perm);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (!link.empty()) archive_entry_set_symlink(entry, link.c_str());
    if (!hardlink.empty()) archive_entry_set_hardlink(entry, hardlink.c_str());
    if (rdev) archive_entry_set_rdev(entry, rdev);
    archive_entry_set_size(entry, type == AE_IFREG && hardlink.empty() ? static_cast<la_int64_t>(data.size()) : 0);
    archive_write_header(out, entry);
    if (type == AE_IFREG && hardlink.empty()) archive_write_data(out, data.data(), data.size());
    archive_entry_free(entry);
  }
  // The device's root, all of it, but for the paths `skip` names.
  void add_root(const fs::path& root, const std::function<bool(const std::string&)>& skip = nullptr) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();
      if (skip && skip(name)) continue;
      struct stat st {};
      lstat(it->path().c_str(), &st);
      if (S_ISLNK(st.st_mode))
        add(name, AE_IFLNK, 0777, "", fs::read_symlink(it->path()).string());
      else if (S_ISDIR(st.st_mode))
        add(name, AE_IFDIR, 0755);
      else if (S_ISREG(st.st_mode))
        add(name, AE_IFREG, st.st_mode & 07777, contents(it->path()));
    }
  }
};

}  // namespace

// The root, and a folder `levels` deep beneath /usr/lib, a file at each level.
void add_deep_folder(Tarball& tar, const fs::path& root, int levels) {
  tar.add_root(root);
  std::string folder = "usr/lib/deep";
  for (int level = 0; level < levels; ++level, folder += "/d") {
    tar.add(folder, AE_IFDIR, 0755);
    tar.add(folder + "/f", AE_IFREG, 0644, "level " + std::to_string(level) + "\n");
  }
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--deep") {
    Tarball tar(argv[4]);
    add_deep_folder(tar, argv[3], std::atoi(argv[2]));
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_hostile_tarballs ROOT DIR\n");
    return 2;
  }
  const fs::path root = argv[1], dir = argv[2];
  fs::create_directories(dir);
  const std::string true_program = contents(root / "usr/bin/true");
  {
    // Device nodes (the build machine's RNG and a disk), a FIFO; a set-user-ID shell and a
    // program anyone may write.
    Tarball tar(dir / "nodes-and-modes.tar");
    tar.add_root(root, [](const std::string& name) { return name == "bin/busybox" || name == "usr/bin/true"; });
    tar.add("lib/hwrng", AE_IFCHR, 0666, "", "", makedev(10, 183));
    tar.add("lib/sda", AE_IFBLK, 0660, "", "", makedev(8, 0));
    tar.add("usr/lib/fifo", AE_IFIFO, 0666);
    tar.add("bin/busybox", AE_IFREG, 04755, contents(root / "bin/busybox"));
    tar.add("usr/bin/true", AE_IFREG, 0777, true_program);
    tar.add("usr/bin/sticky", AE_IFREG, 03777, true_program);
  }
  {
    // A dynamic program whose name would add a line (a key) to a key=value record.
    Tarball tar(dir / "newline-name.tar");
    tar.add_root(root);
    tar.add("usr/bin/0\narmv5te_libc=EVIL", AE_IFREG, 0755, true_program);
    tar.add("lib/libevil.so.1\nglibc=9.99", AE_IFREG, 0644, contents(root / "usr/lib/libsqlite3.so.0.8.6"));
  }
  {
    // Escape sequences that would reset the terminal, ring it and clear its screen.
    Tarball tar(dir / "escapes.tar");
    tar.add_root(root, [](const std::string& name) { return name == "etc/os-release"; });
    tar.add("etc/os-release", AE_IFREG, 0644, "PRETTY_NAME=\"\x1b" "c\x07\x1b[2Jcleared\"\n");
  }
  {
    // A 16 MiB "library", for --max-file and RUSTLOAD_MAX_FILE of 12M.
    Tarball tar(dir / "big-file.tar.gz", true);
    tar.add_root(root);
    tar.add("usr/lib/libhuge.so.1", AE_IFREG, 0644, std::string(16 << 20, '\0'));
  }
  {
    Tarball tar(dir / "dot-dot.tar");
    tar.add_root(root);
    tar.add("../escaped", AE_IFREG, 0644, "x\n");
  }
  {
    Tarball tar(dir / "absolute.tar");
    tar.add_root(root);
    tar.add("/tmp/escaped", AE_IFREG, 0644, "x\n");
  }
  {
    // A hard link inside the root is taken; one to outside it refuses the tarball.
    Tarball tar(dir / "hard-link.tar");
    tar.add_root(root);
    tar.add("usr/bin/true2", AE_IFREG, 0755, "", "", 0, "usr/bin/true");
  }
  {
    Tarball tar(dir / "hard-link-out.tar");
    tar.add_root(root);
    tar.add("usr/bin/passwd", AE_IFREG, 0644, "", "", 0, "../../etc/passwd");
  }
  {
    // A member given twice: tar -x leaves the last one, here this machine's x86-64 libc.
    Tarball tar(dir / "last-libc-x86.tar");
    tar.add_root(root);
    tar.add("lib/libc.so.6", AE_IFREG, 0755, contents("/lib/x86_64-linux-gnu/libc.so.6"));
  }
  {
    Tarball tar(dir / "later-os-release.tar");
    tar.add_root(root);
    tar.add("etc/os-release", AE_IFREG, 0644, "PRETTY_NAME=\"The later one\"\n");
  }
  {
    // A folder whose members would be written through a link given after them.
    Tarball tar(dir / "link-over-folder.tar");
    tar.add_root(root);
    tar.add("usr/lib/sub/x", AE_IFREG, 0644, "x\n");
    tar.add("usr/lib/sub", AE_IFLNK, 0777, "", "/tmp");
  }
  {
    // A folder 2,000 levels deep, a file at each level, among the libraries.
    Tarball tar(dir / "deep.tar");
    add_deep_folder(tar, root, 2000);
  }
  // Roots whose C library, loader or shell is there but is not what it must be: each
  // named for what it is.
  const auto without = [](const std::string& skipped) {
    return [skipped](const std::string& name) { return name == skipped; };
  };
  {
    Tarball tar(dir / "libc-not-elf.tar");
    tar.add_root(root, without("lib/libc.so.6"));
    tar.add("lib/libc.so.6", AE_IFREG, 0755, "not a library\n");
  }
  {
    Tarball tar(dir / "libc-loop.tar");
    tar.add_root(root, without("lib/libc.so.6"));
    tar.add("lib/libc.so.6", AE_IFLNK, 0777, "", "../lib/libc.so.6");
  }
  {
    Tarball tar(dir / "libc-folder.tar");
    tar.add_root(root, without("lib/libc.so.6"));
    tar.add("lib/libc.so.6", AE_IFDIR, 0755);
  }
  {
    Tarball tar(dir / "libc-fifo.tar");
    tar.add_root(root, without("lib/libc.so.6"));
    tar.add("lib/libc.so.6", AE_IFIFO, 0644);
  }
  {
    Tarball tar(dir / "empty-loader.tar");
    tar.add_root(root, without("lib/ld-linux.so.3"));
    tar.add("lib/ld-linux.so.3", AE_IFREG, 0755, "");
  }
  {
    // An empty busybox, its /bin/sh a link to it.
    Tarball tar(dir / "empty-busybox.tar");
    tar.add_root(root, without("bin/busybox"));
    tar.add("bin/busybox", AE_IFREG, 0755, "");
  }
  {
    // C1 control characters in names: U+009B (CSI) as UTF-8, and the byte 0x9B alone.
    Tarball tar(dir / "c1-names.tar");
    tar.add_root(root);
    const std::string library = contents(root / "usr/lib/libsqlite3.so.0.8.6");
    tar.add("usr/lib/libcsi\xc2\x9b" "2J.so.1", AE_IFREG, 0644, library);
    tar.add("usr/lib/libbyte\x9b" "2J.so.1", AE_IFREG, 0644, library);
  }
  {
    Tarball tar(dir / "whole.tar.gz", true);
    tar.add_root(root);
  }
  // The same, cut short half way, as a copy that stopped.
  const std::string whole = contents(dir / "whole.tar.gz");
  std::ofstream(dir / "cut.tar.gz", std::ios::binary) << whole.substr(0, whole.size() / 2);
  fs::remove(dir / "whole.tar.gz");
  {
    // gzip, but of text: no tarball.
    archive* out = archive_write_new();
    archive_write_set_format_raw(out);
    archive_write_add_filter_gzip(out);
    archive_write_open_filename(out, (dir / "text.gz").c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(out, entry);
    const std::string text = "not a tarball\n";
    archive_write_data(out, text.data(), text.size());
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);
  }
  return 0;
}
