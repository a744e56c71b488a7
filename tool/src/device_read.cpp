/*
 * Copies a small part of a device's root (its loader, libraries, a shell, a few programs and
 * os-release) into a folder of its own, with a record and a summary. The source is a folder, a
 * tarball or a device reached over SSH, whose files arrive as a tar stream; a Tree hides the
 * difference. Data flows one way: select_files picks device paths from the Tree, copy_selection
 * has the Tree write their bytes, and add_device then judges the copies and writes the record. All
 * of this happens in a temporary folder, under a lock on the device's name, and ends with a rename
 * into place. Device paths are strings that begin with "/" and name places inside the root, so
 * they are resolved here and not by the file system of this machine.
 */
#include "device_read.h"

#include "cache.h"
#include "elf_facts.h"
#include "output.h"
#include "paths.h"
#include "rules.h"
#include "ssh.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace rustload {

namespace {

// One entry of the device's root, at its device path.
struct Entry {
  // A new Entry is a file until told otherwise, so code that makes one for a folder has to set the
  // kind.
  enum Kind { file, dir, link, special } kind = file;
  // The size the file system or the tar header states, known before any of the bytes are copied; 0
  // for whatever is not a file.
  std::uint64_t size = 0;
  std::string target;      // a link's target, as it reads
  std::uint64_t member = 0; // in a tarball: which member (1 the first) holds a file's bytes: itself, or a hard link's target
  bool executable = false; // kept as u=rwx,go=rx; any other file as u=rw,go=r
  // Stays empty in a FolderTree, which reads the head from the disk when asked.
  std::vector<char> head;  // in a tarball: the first bytes of a file, read while listing
};

// The device's root as the selection sees it, wherever it comes from.
class Tree {
 public:
  virtual ~Tree() = default;
  // Gives nothing for a path that is not there. A link comes back as a link, not as what it points
  // to: following it is resolve()'s work, and that keeps an absolute target inside the root.
  virtual std::optional<Entry> lookup(const std::string& path) = 0;  // path: "/lib/libc.so.6", no links in it
  // The bare names in a folder, in byte order for both trees, so the same root gives the same
  // selection each time. `dir` must already be resolved.
  virtual std::vector<std::string> children(const std::string& dir) = 0;
  // The first bytes of a file, enough for the ELF tests of the selection; empty when a tarball's
  // listing kept none for that path.
  virtual std::vector<char> head(const std::string& path) = 0;
  // Writes each file of `copies` (device path -> file to write) with its bytes.
  virtual void extract(const std::map<std::string, fs::path>& copies, const ReadLimits& limits) = 0;
  // Raised by TarTree while it lists. FolderTree counts in a set of its own, and add_device adds
  // the two.
  long long special_files = 0;
};

// Writes `size` bytes given by `read_some` into a new file, mode u=rw(x),go=r(x).
void write_new_file(const fs::path& file, bool executable, const std::function<ssize_t(char*, size_t)>& read_some,
                    std::uint64_t limit, const std::string& shown) {
  fs::create_directories(file.parent_path());
  const mode_t mode = executable ? 0755 : 0644;
  // O_EXCL makes a file that is already there an error instead of overwriting it, and O_NOFOLLOW
  // refuses a link in its place.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write {}: {}", printable(file.string()), strerror(errno));
  fchmod(fd, mode);  // whatever the umask
  char buffer[65536];
  std::uint64_t written = 0;
  while (true) {
    ssize_t got = read_some(buffer, sizeof buffer);
    if (got < 0) {
      close(fd);
      fail("{}: cannot read it: {}", shown, strerror(errno));
    }
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    // Counts the bytes that really came, as a file can grow after its size was read. With a limit
    // of 100000, the first block of 65536 passes; a second full one makes 131072 and is refused
    // before it is written.
    if (written > limit) {
      close(fd);
      fail("{} is bigger than {} bytes, the limit of one file (--max-file, RUSTLOAD_MAX_FILE): nothing is kept", shown,
           limit);
    }
    // write() may take fewer bytes than it was given, so the rest of the block is offered again
    // until all `got` bytes are out.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(fd, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        // close() can change errno, so the reason of the failed write is kept first.
        int saved = errno;
        close(fd);
        fail("cannot write {}: {}", printable(file.string()), strerror(saved));
      }
      done += put;
    }
  }
  // Some file systems report a failed write only at close, so a file counts as written once close
  // succeeds.
  if (close(fd) != 0) fail("cannot write {}: {}", printable(file.string()), strerror(errno));
}

// Asks the disk anew at each call and keeps no listing, so what lookup said during the selection
// may no longer hold when extract runs.
class FolderTree : public Tree {
 public:
  explicit FolderTree(fs::path root) : root_(std::move(root)) {}
  std::optional<Entry> lookup(const std::string& path) override {
    struct stat st {};
    // lstat, so that a link is seen as a link. The path is joined as text because it begins with
    // "/": fs::path's own `/` would drop root_ and name this machine's file.
    if (lstat((root_.string() + path).c_str(), &st) != 0) return std::nullopt;
    Entry entry;
    if (S_ISREG(st.st_mode)) {
      entry.kind = Entry::file;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      // One execute bit, of the owner, the group or others, is enough.
      entry.executable = (st.st_mode & 0111) != 0;
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = Entry::dir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Entry::link;
      // A link that cannot be read gets an empty target instead of an exception.
      std::error_code failed;
      entry.target = fs::read_symlink(root_.string() + path, failed).string();
    } else {
      entry.kind = Entry::special;
    }
    return entry;
  }
  std::vector<std::string> children(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code failed;
    // A folder that cannot be opened gives no names, and an error on the way ends the list with
    // the names found so far.
    for (fs::directory_iterator it(root_.string() + dir, failed), end; !failed && it != end; it.increment(failed)) {
      names.push_back(it->path().filename().string());
      // Kept by path, not as a number, since one folder can be listed more than once: with /lib a
      // link to /usr/lib, both names resolve to /usr/lib, and a FIFO there still counts once.
      // symlink_status leaves out links that point to such nodes.
      if (it->symlink_status().type() == fs::file_type::character || it->symlink_status().type() == fs::file_type::block ||
          it->symlink_status().type() == fs::file_type::fifo || it->symlink_status().type() == fs::file_type::socket)
        counted_.insert(dir + "/" + names.back());
    }
    // A directory gives its names in no fixed order, and the order decides which programs become
    // hosts.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<char> head(const std::string& path) override { return file_head(root_.string() + path, 4096); }
  void extract(const std::map<std::string, fs::path>& copies, const ReadLimits& limits) override {
    for (const auto& [path, file] : copies) {
      // Looked up again because the folder is live: a file picked earlier may be gone by now, or
      // be a link or a folder.
      std::optional<Entry> entry = lookup(path);
      if (!entry || entry->kind != Entry::file) fail("{}: {} changed while it was read", printable(root_.string()), printable(path));
      // Refuses by the stated size before opening the file; write_new_file applies the same limit
      // to the bytes as they come.
      if (entry->size > limits.file)
        fail("{}{} is {} bytes, bigger than {}, the limit of one file (--max-file, RUSTLOAD_MAX_FILE): nothing is kept",
             printable(root_.string()), printable(path), entry->size, limits.file);
      int fd = open((root_.string() + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fail("cannot read {}{}: {}", printable(root_.string()), printable(path), strerror(errno));
      // write_new_file throws on a refusal or a failed write, so the descriptor is closed on that
      // way out too.
      try {
        write_new_file(file, entry->executable, [fd](char* buffer, size_t size) { return read(fd, buffer, size); },
                       limits.file, printable(root_.string() + path));
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
    }
  }
  // Covers the folders the selection listed, not the whole root.
  long long specials_seen() const { return static_cast<long long>(counted_.size()); }

 private:
  fs::path root_;
  std::set<std::string> counted_;
};

// A member's name as a device path: "./lib/x" and "lib/x" are "/lib/x". Nothing is
// written for names outside the root: they refuse the whole tarball.
std::string member_path(const std::string& name, const std::string& shown_source) {
  // Rebuilds the name from its parts: "./lib//x" gives "/lib/x", and "lib/" gives "/lib". A ".."
  // is refused wherever it stands, even in "a/../b", which would stay inside.
  std::string path;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..")
      fail("{}: its member {} goes outside the root (..): a tarball of a device's root has none; nothing was written",
           shown_source, printable(name));
    path += "/" + part;
  }
  // The loop drops a leading slash like any empty part, so the name as given is tested here.
  if (!name.empty() && name[0] == '/')
    fail("{}: its member {} is an absolute path: a tarball of a device's root has relative ones (tar -C ROOT -cf FILE .); "
         "nothing was written",
         shown_source, printable(name));
  // The member "." or "./" is the root itself.
  return path.empty() ? "/" : path;
}

// Heads are kept of the files where programs and libraries are.
bool head_wanted(const std::string& path) {
  // "/lib" has no slash after it, so /lib64 and its like match as well. Files elsewhere get no
  // head, which keeps the listing small but also means that is_elf finds nothing to go by there.
  return path.rfind("/bin/", 0) == 0 || path.rfind("/sbin/", 0) == 0 || path.rfind("/lib", 0) == 0 ||
         path.rfind("/usr/", 0) == 0;
}

// One forward pass over a tarball. A pass cannot go back, so list() and extract() each open a
// reader of their own.
struct ArchiveReader {
  archive* handle;
  ArchiveReader(const fs::path& file, const std::string& shown) : handle(archive_read_new()) {
    archive_read_support_filter_all(handle);
    archive_read_support_format_tar(handle);
    archive_read_support_format_gnutar(handle);
    if (archive_read_open_filename(handle, file.c_str(), 65536) != ARCHIVE_OK)
      fail("{}: not a folder, nor a tarball (tar, .tar.gz, .tar.xz, ...): {}", shown, error());
  }
  ~ArchiveReader() { archive_read_free(handle); }
  std::string error() const {
    // libarchive gives null when it has no message to tell.
    const char* said = archive_error_string(handle);
    return printable(said ? said : "unknown error");
  }
};

// Reads the tarball twice: list() goes through all of it and checks it before anything is
// extracted, then extract() picks out the wanted members. That is why the refusals of the first
// pass can say that nothing was written.
class TarTree : public Tree {
 public:
  // Lists at once, so a TarTree that exists holds a complete listing that passed the checks of
  // list().
  TarTree(fs::path file, std::string shown, const ReadLimits& limits) : file_(std::move(file)), shown_(std::move(shown)) {
    list(limits);
  }
  std::optional<Entry> lookup(const std::string& path) override {
    auto found = entries_.find(path);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> children(const std::string& dir) override {
    std::vector<std::string> names;
    // The prefix ends in a slash, so that listing "/lib" does not catch "/lib64".
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    // Paths beneath a folder stand together in the sorted map, starting at lower_bound. One with a
    // further slash lies deeper and is passed over: for "/lib/", "/lib/libc.so.6" is kept and
    // "/lib/modules/x" is not.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.rfind(prefix, 0) == 0; ++it)
      if (it->first.find('/', prefix.size()) == std::string::npos) names.push_back(it->first.substr(prefix.size()));
    return names;
  }
  std::vector<char> head(const std::string& path) override {
    auto found = entries_.find(path);
    return found == entries_.end() ? std::vector<char>{} : found->second.head;
  }
  void extract(const std::map<std::string, fs::path>& copies, const ReadLimits& limits) override {
    // Which member's bytes go where: a hard link's come from the member it named, and of a
    // name given twice, the last member is the one tar -x would leave.
    std::map<std::uint64_t, std::vector<std::pair<fs::path, bool>>> wanted;
    for (const auto& [path, file] : copies) {
      // at() expects a path that is in the listing, as the resolved paths of the selection are.
      const Entry& entry = entries_.at(path);
      // Grouped by member, because two paths can share the same bytes: if member 7 is /bin/busybox
      // and /bin/sh is a hard link to it, wanted[7] holds both files.
      wanted[entry.member].push_back({file, entry.executable});
    }
    ArchiveReader reader(file_, shown_);
    archive_entry* member = nullptr;
    std::uint64_t ordinal = 0;
    int status;
    // Stops once nothing is wanted, without reading the rest of the tarball.
    while (!wanted.empty() && next_member(reader, member, status)) {
      // Has to count members just as list() does, skipped ones included; a count that is off by
      // one would write another member's bytes under this name.
      auto found = wanted.find(++ordinal);
      if (found == wanted.end()) continue;
      const auto& files = found->second;
      const std::string path = member_path(archive_entry_pathname(member), shown_);
      write_new_file(files[0].first, files[0].second,
                     [&](char* buffer, size_t size) {
                       la_ssize_t got = archive_read_data(reader.handle, buffer, size);
                       // Throws here rather than returning a negative number, as the reason is in
                       // libarchive's message and not in errno.
                       if (got < 0) fail("{}: it is cut short or damaged: {}", shown_, reader.error());
                       return static_cast<ssize_t>(got);
                     },
                     limits.file, shown_ + ":" + printable(path));
      // The data of a member can be read only once in a pass, so further files are copied from the
      // first one written.
      for (size_t i = 1; i < files.size(); ++i) fs::copy_file(files[0].first, files[i].first);
      wanted.erase(found);
    }
    // A wanted member never came, though the first pass had seen it.
    if (!wanted.empty()) fail("{}: it is cut short or damaged: {}", shown_, reader.error());
  }

 private:
  void list(const ReadLimits& limits) {
    ArchiveReader reader(file_, shown_);
    archive_entry* member = nullptr;
    std::uint64_t unpacked = 0, ordinal = 0;
    // Tells a file that is no tarball, where not one header was read, from a tarball that breaks
    // off later.
    bool any = false;
    int status;
    while (next_member(reader, member, status)) {
      any = true;
      ++ordinal;
      const std::string path = member_path(archive_entry_pathname(member), shown_);
      Entry entry;
      // Asked before the type: a hard link takes its entry from the file it names and is not to be
      // counted as a file with bytes of its own.
      const char* hardlink = archive_entry_hardlink(member);
      const mode_t type = archive_entry_filetype(member);
      if (hardlink) {
        // A hard link names an earlier member, which must be a file inside the root.
        const std::string target = member_path(hardlink, shown_);
        auto found = entries_.find(target);
        if (found == entries_.end() || found->second.kind != Entry::file) {
          // Without a file listed under that name there are no bytes to take, so the link gets no
          // entry and is counted with the skipped ones.
          ++special_files;
          continue;
        }
        // Copies the size, the head, the execute bit and above all `member`, through which
        // extract() finds the bytes. The size is not added to `unpacked` again.
        entry = found->second;
      } else if (type == AE_IFREG) {
        entry.kind = Entry::file;
        // The size the header states. It is checked against the limits here, before any data is
        // read.
        entry.size = archive_entry_size_is_set(member) ? static_cast<std::uint64_t>(archive_entry_size(member)) : 0;
        entry.member = ordinal;
        if (entry.size > limits.file)
          fail("{}: its member {} is {} bytes, bigger than {}, the limit of one file (--max-file, RUSTLOAD_MAX_FILE): "
               "nothing was written",
               shown_, printable(path), entry.size, limits.file);
        // Adds up each file member, including one that a later member of the same name replaces.
        unpacked += entry.size;
        if (unpacked > limits.unpacked)
          fail("{}: it unpacks to more than {} bytes, the limit of a tarball's unpacked size (--max-unpacked, "
               "RUSTLOAD_MAX_UNPACKED): nothing was written",
               shown_, limits.unpacked);
        entry.executable = (archive_entry_perm(member) & 0111) != 0;
        // The data can be read only while this member is the current one; a head not taken now
        // would cost another pass.
        if (head_wanted(path) && entry.size > 0) {
          entry.head.resize(std::min<std::uint64_t>(entry.size, 4096));
          la_ssize_t got = archive_read_data(reader.handle, entry.head.data(), entry.head.size());
          if (got < 0) fail("{}: it is cut short or damaged: {}", shown_, reader.error());
          entry.head.resize(static_cast<size_t>(got));
        }
      } else if (type == AE_IFDIR) {
        entry.kind = Entry::dir;
      } else if (type == AE_IFLNK) {
        entry.kind = Entry::link;
        const char* target = archive_entry_symlink(member);
        entry.target = target ? target : "";
      } else {
        // Device nodes, FIFOs and sockets: counted, never made (known, to be named as such).
        ++special_files;
        entry.kind = Entry::special;
      }
      // A member beneath a link would be written through it, wherever it points. Each entry
      // kept has no link above it, so the walk up stops at the first parent already known:
      // the cost is the path's length, however deep the tree.
      std::string parent = parent_of(path);
      while (parent.size() > 1 && !entries_.count(parent)) parent = parent_of(parent);
      // The walk stopped either at "/" or at a path in entries_, so `found` is valid whenever the
      // size test before it holds. If /lib is listed as a link to usr/lib, a member lib/x is
      // refused here.
      if (auto found = entries_.find(parent); parent.size() > 1 && found->second.kind == Entry::link)
        fail("{}: its member {} lies beneath the link {}: a tarball of a device's root has none, and nothing is "
             "written through a link; nothing was written",
             shown_, printable(path), printable(parent));
      // A link in place of a folder with members beneath it would put them behind the link.
      if (entry.kind == Entry::link && has_members_beneath(path))
        fail("{}: its member {} is a link where earlier members made a folder: a tarball of a device's root has "
             "none, and nothing is written through a link; nothing was written",
             shown_, printable(path));
      // A later member of the same name replaces an earlier one, as tar -x would.
      entries_[path] = std::move(entry);
      // Its folders, which a tarball need not list, up to the first one known.
      for (std::string folder = parent_of(path); folder.size() > 1 && !entries_.count(folder); folder = parent_of(folder))
        entries_[folder].kind = Entry::dir;
    }
    // Anything but a proper end of the archive refuses it, even when all headers so far were good.
    if (status != ARCHIVE_EOF) {
      if (!any)
        fail("{}: not a folder, nor a tarball (tar, .tar.gz, .tar.xz, ...): {}", shown_, reader.error());
      fail("{}: the tarball is cut short or damaged: {}; nothing was written", shown_, reader.error());
    }
    if (!any) fail("{}: an empty tarball", shown_);
    // The walks up to the parents stop short of "/", so the root gets its entry here; setting it
    // last makes it a folder whatever a member "." said.
    entries_["/"].kind = Entry::dir;
  }

  // The next member's header; false at the end (or on an error, in `status`).
  static bool next_member(ArchiveReader& reader, archive_entry*& member, int& status) {
    // A warning still comes with a usable header, so the listing goes on.
    status = archive_read_next_header(reader.handle, &member);
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
  }
  static std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/lib/x" gives "/lib", and "/lib" gives "/". The length 1 of "/" is what ends the loops that
    // walk upwards.
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  bool has_members_beneath(const std::string& path) const {
    // The slash belongs to the test: with "/lib" alone, "/lib64/x" would pass for something
    // beneath it.
    auto next = entries_.lower_bound(path + "/");
    return next != entries_.end() && next->first.compare(0, path.size() + 1, path + "/") == 0;
  }

  fs::path file_;
  std::string shown_;
  // Keys are paths as member_path makes them. Once list() is done, the folders above an entry are
  // here too, and no entry lies beneath a link. children() and has_members_beneath() rely on the
  // sorted order.
  std::map<std::string, Entry> entries_;
};

// Resolves a device path inside the root, each link as the device's loader would follow
// it, with ".." stopping at the root: nothing outside it is ever named.
std::optional<std::string> resolve(Tree& tree, const std::string& path, bool* looped = nullptr) {
  // A stack of the parts still to walk, the next one at the back. Take /lib/libc.so.6 with /lib a
  // link to usr/lib: "lib" is popped and found to be a link, "usr" and "lib" are pushed on top of
  // "libc.so.6", and the walk ends at /usr/lib/libc.so.6.
  std::vector<std::string> rest;
  auto push_parts = [&rest](const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
  };
  push_parts(path);
  // The part already resolved, free of links; empty stands for the root.
  std::string done;
  int hops = 0;
  while (!rest.empty()) {
    std::string part = rest.back();
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the last part: "/usr/lib" becomes "/usr", and "/usr" becomes empty. An already empty
      // `done` stays empty, which is how ".." stops at the root.
      done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    std::optional<Entry> entry = tree.lookup(done + "/" + part);
    if (!entry) return std::nullopt;
    if (entry->kind == Entry::link) {
      // More than 40 links on one path count as a loop, so the walk comes to an end. `looped` lets
      // the caller tell this from a target that is not there.
      if (++hops > 40) {
        if (looped) *looped = true;
        return std::nullopt;
      }
      // An absolute target starts again at the device's root. A relative one goes on from `done`,
      // which is still the folder that holds the link, as the link's own name was not added.
      if (!entry->target.empty() && entry->target[0] == '/') done.clear();
      push_parts(entry->target);
      continue;
    }
    if (!rest.empty() && entry->kind != Entry::dir) {
      // A file in the middle of a path: only fine when the rest is empty or dots.
      bool only_dots = std::all_of(rest.begin(), rest.end(), [](const std::string& p) { return p.empty() || p == "."; });
      if (!only_dots) return std::nullopt;
    }
    done += "/" + part;
  }
  return done.empty() ? "/" : done;
}

// A name shown as it is: no space, no control character (C0, DEL or C1, as a byte or as
// UTF-8) and no byte that is not UTF-8, which printable() would escape.
bool plain_name(const std::string& name) {
  return name.find(' ') == std::string::npos && printable(name) == name;
}

// A wide net: "libz.so" and "libz.so.1" match, but so does "ld.so.cache". The ELF test in
// select_files drops what is not a library.
bool matches_library_name(const std::string& name) {
  return name.size() > 3 && (name.compare(name.size() - 3, 3, ".so") == 0 || name.find(".so.") != std::string::npos);
}

std::string joined(const std::vector<std::string>& values, const char* separator = " ") {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : separator) + value;
  return text;
}

// The selection: the device's loader and libraries, its shell and a few programs (the
// dynamic ones host the launcher), its os-release. Never the whole device.
struct Selection {
  // Device paths as the device names them, not resolved. `hosts` is the part of `programs` that is
  // dynamic.
  std::vector<std::string> libdirs, libraries, programs, hosts;
  // Each is empty when not found. Those that are set by the end of select_files are also keys of
  // real_of, which add_device counts on when it calls at().
  std::string libc, loader, shell, os_release, libstdcxx;
  std::map<std::string, std::string> real_of;  // device path -> the file it resolves to
  long long odd_names = 0;
};

// Reads the tree and writes nothing. The order of each candidate list is the order of preference,
// and the C library comes first, since without one the root is refused.
Selection select_files(Tree& tree, const std::string& shown) {
  Selection chosen;
  // Follows links and gives the resolved path if a regular file stands there; folders, device
  // nodes and broken links give nothing.
  auto real_file = [&](const std::string& path) -> std::optional<std::string> {
    auto real = resolve(tree, path);
    if (!real) return std::nullopt;
    auto entry = tree.lookup(*real);
    if (!entry || entry->kind != Entry::file) return std::nullopt;
    return real;
  };
  auto take = [&](const std::string& path, const std::string& real) { chosen.real_of.emplace(path, real); };

  // The multiarch folders come before the plain ones, so a libc.so.6 there wins over one in /lib,
  // and the layout in the record follows from that.
  for (const char* dir : {"/lib/arm-linux-gnueabi", "/usr/lib/arm-linux-gnueabi", "/lib/arm-linux-gnueabihf",
                          "/usr/lib/arm-linux-gnueabihf", "/lib", "/usr/lib"}) {
    auto real = resolve(tree, dir);
    // Keeps the name and not what it resolves to, so with /lib a link to /usr/lib both names stay
    // in the list.
    if (real && tree.lookup(*real) && tree.lookup(*real)->kind == Entry::dir) chosen.libdirs.push_back(dir);
  }
  for (const auto& dir : chosen.libdirs)
    if (auto real = real_file(dir + "/libc.so.6")) {
      chosen.libc = dir + "/libc.so.6";
      take(chosen.libc, *real);
      break;
    }
  if (chosen.libc.empty()) {
    // One that is there but no file: said for what it is.
    for (const auto& dir : chosen.libdirs) {
      const std::string path = dir + "/libc.so.6";
      // Resolves the folder but not the last part, so that a link at libc.so.6 is seen as the link
      // it is and its target can be named.
      const std::optional<std::string> real_dir = resolve(tree, dir);
      const std::optional<Entry> entry = real_dir ? tree.lookup(*real_dir + "/libc.so.6") : std::nullopt;
      if (!entry) continue;
      if (entry->kind == Entry::dir) fail("{}: its {} is a folder, not the C library", shown, path);
      if (entry->kind == Entry::special)
        fail("{}: its {} is a device node, a FIFO or a socket, not the C library", shown, path);
      // A plain file would have been found above, so what is left is a link. The messages go from
      // a loop, to a target that is no file, to a target that is not there.
      bool looped = false;
      const std::optional<std::string> real = resolve(tree, path, &looped);
      if (looped) fail("{}: its {} is a link that loops (to {}): it leads to no file", shown, path, printable(entry->target));
      if (real && tree.lookup(*real) && tree.lookup(*real)->kind != Entry::file)
        fail("{}: its {} is a link (to {}) to something that is not a file", shown, path, printable(entry->target));
      fail("{}: its {} is a link to {}, which is not in the root (a link is followed as the device follows it, "
           "inside the root)",
           shown, path, printable(entry->target));
    }
    fail("{}: no libc.so.6 in /lib, /usr/lib or their arm-linux-gnueabi folders: not the root of a device with glibc", shown);
  }

  for (const auto& dir : chosen.libdirs) {
    const std::string real_dir = *resolve(tree, dir);
    for (const std::string& name : tree.children(real_dir)) {
      if (!matches_library_name(name)) continue;
      if (!plain_name(name)) {
        // Names end up in lists joined by spaces, where one holding a space could not be told
        // apart; it is counted for the summary instead.
        ++chosen.odd_names;
        continue;
      }
      const std::string entry = dir + "/" + name;
      auto real = real_file(entry);
      // Drops linker scripts and other text files with a library's name, and links that lead to no
      // file.
      if (!real || !is_elf(tree.head(*real))) continue;
      take(entry, *real);
      chosen.libraries.push_back(entry);
    }
  }
  for (const char* candidate : {"/lib/ld-linux.so.3", "/lib/ld-linux-armhf.so.3"})
    if (auto real = real_file(candidate)) {
      // A loader that is there but is no ELF file refuses the root, without trying the next name.
      // If neither name is there, `loader` stays empty and add_device reports it once it knows the
      // C library is for ARM.
      if (!is_elf(tree.head(*real)))
        fail("{}: its loader {} is not an ELF file ({} bytes): the device could start no program", shown, candidate,
             tree.lookup(*real)->size);
      chosen.loader = candidate;
      take(candidate, *real);
      break;
    }

  std::string shell_not_a_program;  // the first shell there that is no program, for the message
  // A busybox is preferred to /bin/sh, and the first one that is an ELF file ends the search.
  for (const char* candidate : {"/bin/busybox", "/usr/bin/busybox", "/sbin/busybox", "/bin/sh"}) {
    auto real = real_file(candidate);
    if (real && is_elf(tree.head(*real))) {
      chosen.shell = candidate;
      break;
    }
    if (real && shell_not_a_program.empty())
      shell_not_a_program = fmt::format("{}{} is not an ELF program ({} bytes)", candidate,
                                        *real == candidate ? "" : " (" + *real + ")", tree.lookup(*real)->size);
  }
  // Speaks only if something was found in a shell's place. With nothing there at all, `shell`
  // stays empty and add_device refuses the root.
  if (chosen.shell.empty() && !shell_not_a_program.empty())
    fail("{}: no shell: its {}, and no other busybox or /bin/sh is one", shown, printable(shell_not_a_program));

  // The shell stands first, so the limit on hosts cannot leave it out. If it is empty, the path
  // resolves to the root, which is no file, and the loop below passes it over.
  std::vector<std::string> candidates{chosen.shell,  "/bin/sh",       "/bin/ls",  "/bin/cat",
                                      "/bin/true",   "/usr/bin/true", "/bin/echo", "/usr/bin/env"};
  int found = 0;  // enough for three hosts, however many programs the device has
  // Adds programs with an interpreter, so dynamic ones, until four are found across these folders;
  // links are passed over. This gives hosts even where the fixed names above are missing or
  // static.
  for (const char* dir : {"/bin", "/usr/bin", "/sbin", "/usr/sbin"}) {
    auto real_dir = resolve(tree, dir);
    if (!real_dir) continue;
    for (const std::string& name : tree.children(*real_dir)) {
      if (found >= 4) break;
      if (!plain_name(name)) {
        ++chosen.odd_names;
        continue;
      }
      auto entry = tree.lookup(*real_dir + "/" + name);
      if (!entry || entry->kind != Entry::file) continue;
      if (program_interpreter(tree.head(*real_dir + "/" + name)).empty()) continue;
      candidates.push_back(std::string(dir) + "/" + name);
      ++found;
    }
  }
  for (const std::string& program : candidates) {
    // Compared by path, not by file: the shell can be /bin/sh and so stand twice in the list,
    // while /bin/sh and the /bin/busybox it links to are both kept.
    if (std::find(chosen.programs.begin(), chosen.programs.end(), program) != chosen.programs.end()) continue;
    auto real = real_file(program);
    if (!real || !is_elf(tree.head(*real))) continue;
    if (!program_interpreter(tree.head(*real)).empty()) {
      // Beyond three hosts a dynamic program is not copied at all, while a static one still is.
      if (chosen.hosts.size() >= 3) continue;
      chosen.hosts.push_back(program);
    }
    take(program, *real);
    chosen.programs.push_back(program);
  }
  // One larger than 64 KiB is passed over like a missing one, and the next place is tried. The
  // device may have none.
  for (const char* candidate : {"/etc/os-release", "/usr/lib/os-release"})
    if (auto real = real_file(candidate); real && tree.lookup(*real)->size <= 65536) {
      chosen.os_release = candidate;
      take(candidate, *real);
      break;
    }
  // Libraries are listed in the order of libdirs, so this is the one from the first folder that
  // has it.
  for (const auto& entry : chosen.libraries)
    if (fs::path(entry).filename() == "libstdc++.so.6") {
      chosen.libstdcxx = entry;
      break;
    }
  return chosen;
}

// The files under new/root: each real file once, each other path a relative link to it.
void copy_selection(Tree& tree, const Selection& chosen, const fs::path& root, const ReadLimits& limits) {
  // Keyed by the real file: if /lib/libz.so and /lib/libz.so.1 both lead to /lib/libz.so.1.2, one
  // copy is written and the other two become links to it.
  std::map<std::string, fs::path> copies;
  for (const auto& [path, real] : chosen.real_of) copies.emplace(real, root.string() + real);
  tree.extract(copies, limits);
  for (const auto& [path, real] : chosen.real_of) {
    if (path == real) continue;
    const fs::path link = root.string() + path;
    std::error_code exists;
    // symlink_status does not follow, so a link that is already there counts even if its target is
    // not.
    if (fs::exists(fs::symlink_status(link, exists))) continue;
    fs::create_directories(link.parent_path());
    // With /lib a link to /usr/lib on the device, /lib/libc.so.6 becomes a link to
    // ../usr/lib/libc.so.6. It has to be relative: the whole folder is renamed later, and an
    // absolute target would lead to this machine's own files.
    fs::create_symlink(fs::path(real).lexically_relative(fs::path(path).parent_path()), link);
  }
}

// What glibc and the compiler provide for linking: never linked from the device's copy.
bool linked_by_the_toolchain(const std::string& link) {
  static const std::set<std::string> names{"libc.so",       "libm.so",        "libpthread.so", "libdl.so",
                                           "librt.so",      "libutil.so",     "libanl.so",     "libresolv.so",
                                           "libnsl.so",     "libcrypt.so",    "libgcc_s.so",   "libBrokenLocale.so",
                                           "libthread_db.so", "libc_malloc_debug.so"};
  return names.count(link) > 0;
}

std::string os_release_name(const fs::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME="; the quotes around the value are taken off below. A
      // file without such a line gives an empty name.
      std::string value = line.substr(12);
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      return value;
    }
  return "";
}

// What the device told over SSH, besides its files.
struct SshFacts {
  // Stay empty for a folder or a tarball.
  std::string kernel, cpu, cpuinfo_flags;
};

std::string cpuinfo_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string before = line.substr(key.size(), colon - key.size());
    // Only blanks may stand between the key and the colon, so a longer key that begins the same
    // way does not match. The first line that fits wins, as the file repeats its keys for each
    // core.
    if (before.find_first_not_of(" \t") != std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone, find_first_not_of gives npos, and erase then clears it all.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    return value;
  }
  return "";
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The selection is made on the device (the library folders and the programs the tools need),
// sent back as one tar stream, and read as a tarball is.
const char* device_copy_script = R"sh(set -f
IFS="
"
set --
for d in /lib /usr/lib /lib/arm-linux-gnueabi /usr/lib/arm-linux-gnueabi /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/local/lib; do
  if [ -L "$d" ]; then set -- "$@" "$d"; elif [ -d "$d" ]; then
    for f in $(find "$d/" -maxdepth 1 "(" -type f -o -type l ")" "(" -name "*.so" -o -name "*.so.*" ")"); do set -- "$@" "$f"; done
  fi
done
for f in /bin /usr/bin /sbin /usr/sbin /bin/sh /bin/busybox /bin/bash /bin/dash /bin/ls /bin/cat /bin/echo /bin/true /usr/bin/true /usr/bin/env /usr/bin/busybox /etc/os-release /usr/lib/os-release; do
  if [ -L "$f" ] || [ -f "$f" ]; then set -- "$@" "$f"; fi
done
n=0
set +f
for f in /bin/* /usr/bin/* /sbin/* /usr/sbin/*; do
  [ $n -lt 4 ] || break
  if [ -f "$f" ] && [ ! -L "$f" ] && grep -q ld-linux "$f"; then set -- "$@" "$f"; n=$((n + 1)); fi
done
exec tar -c -f - -- "$@" 2>/dev/null
)sh";

// Asks the device about itself first, then fetches its files as one tarball into `stage`. `facts`
// and `target` are filled for the caller, which needs them for its messages and the record.
std::unique_ptr<Tree> fetch_over_ssh(const ReadRequest& request, const fs::path& stage, SshFacts& facts,
                                     SshTarget& target) {
  target = parse_ssh_url(request.from);
  target.key = request.ssh_key;
  target.config = request.ssh_config;
  target.known_hosts = request.ssh_known_hosts;
  target.fix = request.host_key_fix;
  // Done before the first connection, so a bad key is reported as such.
  if (!target.key.empty()) check_ssh_key(target.key, "the SSH key ");
  // A missing command is told in the output, with status 0, so it can be named in a message
  // instead of showing up as a failed connection. The check covers the commands the copy script
  // needs later.
  const std::string probe =
      "for c in uname cat find tar grep; do command -v $c >/dev/null || { echo \"missing=$c\"; exit 0; }; done\n"
      "echo \"kernel=$(uname -r)\"\ncat /proc/cpuinfo";
  fetch_from_device(target, probe, stage / "probe", 1 << 20, "what a device says of itself (1 MiB)",
                    "saying what it is (uname, /proc/cpuinfo)");
  const std::string said = read_text(stage / "probe");
  // 8 is the length of "missing="; the name runs to the end of that line.
  if (said.rfind("missing=", 0) == 0)
    fail("{} has no '{}' command (the copy needs sh, uname, cat, find, grep and tar)", target.label(),
         printable(said.substr(8, said.find('\n') - 8)));
  {
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("kernel=", 0) == 0) {
        facts.kernel = line.substr(7);
        break;
      }
  }
  facts.cpu = cpuinfo_value(said, "model name");
  // Some ARM kernels give the CPU's name under "Processor" instead.
  if (facts.cpu.empty()) facts.cpu = cpuinfo_value(said, "Processor");
  facts.cpuinfo_flags = cpuinfo_value(said, "Features");
  status("Fetching", fmt::format("the device's libraries and programs from {}", target.label()));
  // The limit here is on the bytes sent; the sizes of the files inside are checked when the
  // tarball is listed. The script hides tar's own errors, so a stream that breaks off is noticed
  // there too.
  fetch_from_device(target, device_copy_script, stage / "fetched.tar", request.limits.fetched,
                    "bytes fetched from a device (--max-fetch, RUSTLOAD_MAX_FETCH)", "sending its libraries and programs");
  if (fs::file_size(stage / "fetched.tar") == 0) fail("{} sent no files", target.label());
  // From here on a device over SSH is a tarball like any other, except that messages name the
  // device and not the file.
  return std::make_unique<TarTree>(stage / "fetched.tar", target.label(), request.limits);
}

}  // namespace

std::uint64_t parse_size(const std::string& value, const std::string& given_as) {
  // Takes digits and one capital unit; a sign, a space, a fraction or "m" is refused. "512M" gives
  // 512 << 20, which is 536870912 bytes.
  static const std::regex form("([0-9]{1,15})([KMG]?)");
  std::smatch match;
  if (!std::regex_match(value, match, form))
    fail("{}{} is not a size: give bytes, or a number with K, M or G (512M, 2G)", given_as, printable(value));
  std::uint64_t size = std::stoull(match[1]);
  const std::string unit = match[2];
  if (unit == "K") size <<= 10;
  if (unit == "M") size <<= 20;
  if (unit == "G") size <<= 30;
  if (size == 0) fail("{}0: give a size above 0", given_as);
  return size;
}

void remove_leftovers() {
  const fs::path devices = devices_dir();
  std::error_code failed;
  for (fs::directory_iterator it(devices, failed), end; !failed && it != end; it.increment(failed)) {
    const std::string name = it->path().filename().string();
    // .NAME.new.XXXXXX and .NAME.old.XXXXXX, left by a run that was killed: removed when
    // no run holds NAME's lock now.
    static const std::regex leftover("\\.(.+)\\.(new|old)\\.[A-Za-z0-9]{6}");
    std::smatch match;
    if (!std::regex_match(name, match, leftover)) continue;
    // For .lab.new.Ab12Cd the lock is .lab.lock, the same file add_device locks for the device
    // lab.
    const fs::path lock = devices / ("." + match[1].str() + ".lock");
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // Does not wait: a lock that is held means a run is adding that device now, and the folder is
    // its work in progress.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    // Closing the descriptor also gives the lock back.
    close(fd);
  }
}

// Works in `made` until the renames at the end, so a refusal before them leaves a device already
// there under this name as it was.
DeviceRecord add_device(const ReadRequest& request) {
  // Checked first, since the name becomes part of the paths of the lock, the temporary folders and
  // the device itself.
  check_device_name(request.name, "the device's name ");
  const bool over_ssh = request.from.rfind("ssh://", 0) == 0;
  const std::string shown = printable(request.from);
  fs::path source;
  if (!over_ssh) {
    std::error_code failed;
    // Follows links, so a link to a folder or a tarball is accepted as a source.
    auto type = fs::status(request.from, failed).type();
    if (type == fs::file_type::not_found) fail("{}: no such folder or file", shown);
    if (type != fs::file_type::directory && type != fs::file_type::regular)
      fail("{}: not a folder, nor a tarball", shown);
    // The full path goes into the record, so the source can be found again from another working
    // folder.
    source = fs::canonical(request.from);
  }
  const fs::path devices = devices_dir();
  // Comes before this run takes its own lock: leftovers go only where the lock is free, and those
  // of this very name should go as well.
  remove_leftovers();
  FileLock lock(devices / ("." + request.name + ".lock"), "the device " + request.name);
  // A refused add leaves no lock file of a device that is not there.
  struct LockFileKept {
    // Declared after `lock`, so it is destroyed before it, and the file is removed while the lock
    // is still held.
    FileLock& lock;
    fs::path device;
    ~LockFileKept() {
      std::error_code failed;
      if (!fs::exists(device, failed)) lock.remove_file();
    }
  } lock_file_kept{lock, devices / request.name};
  // Made beside the final folder, and so on the same file system, which a rename needs.
  TemporaryDir made(devices, "." + request.name + ".new");
  fs::permissions(made.path(), fs::perms(0755));

  SshFacts facts;
  SshTarget target;
  std::unique_ptr<Tree> tree;
  if (over_ssh) {
    tree = fetch_over_ssh(request, made.path(), facts, target);
  } else if (fs::is_directory(source)) {
    tree = std::make_unique<FolderTree>(source);
  } else {
    tree = std::make_unique<TarTree>(source, shown, request.limits);
  }
  const std::string where = over_ssh ? printable(target.label()) : printable(source.string());
  Selection chosen = select_files(*tree, where);
  const fs::path root = made.path() / "root";
  fs::create_directories(root);
  copy_selection(*tree, chosen, root, request.limits);
  long long special_files = tree->special_files;
  // A FolderTree counts while it lists, so its number is complete only after the selection.
  if (auto* folder = dynamic_cast<FolderTree*>(tree.get())) special_files += folder->specials_seen();
  tree.reset();
  // `made` becomes the device's folder, so what was fetched over SSH must not stay in it. For
  // other sources these files do not exist, and remove() then does nothing.
  fs::remove(made.path() / "fetched.tar");
  fs::remove(made.path() / "probe");

  // Judges the copy and not the source, so the record describes the files that were really kept.
  const fs::path libc_file = root.string() + chosen.real_of.at(chosen.libc);
  const LibraryFacts libc = library_facts(libc_file);
  // The checks go from the broad to the narrow, so the message names the real reason: an x86 root
  // hears that it is not ARM, not that it lacks an ARM loader.
  if (!libc.readable) fail("{}: its {} is not an ELF file rustload can read: {}", where, chosen.libc, printable(libc.unreadable));
  if (!libc.arm32)
    fail("{}: its {} is built for {}, not 32-bit ARM: this is not the root of an ARM device", where, chosen.libc, libc.machine);
  if (libc.hard_float)
    fail("{}: a hard-float device: its {} is {}, and the launcher and applications are built for soft-float (EABI 5) "
         "devices, which it cannot load",
         where, chosen.libc, libc.flavour);
  if (libc.glibc.empty()) fail("{}: its {} defines no GLIBC_2.x version: not glibc", where, chosen.libc);
  if (chosen.loader.empty()) fail("{}: no loader (/lib/ld-linux.so.3) beside its {}", where, chosen.libc);
  if (chosen.shell.empty()) fail("{}: neither busybox nor /bin/sh is there", where);
  std::string glibcxx;
  if (!chosen.libstdcxx.empty()) glibcxx = library_facts(root.string() + chosen.real_of.at(chosen.libstdcxx)).glibcxx;

  // -lNAME finds libNAME.so: a link for each libNAME.so.N the device has no link of.
  fs::create_directory(made.path() / "link");
  static const std::regex versioned("(lib.*\\.so)\\.[0-9].*");
  for (const auto& entry : chosen.libraries) {
    std::smatch match;
    const std::string base = fs::path(entry).filename().string();
    // libz.so.1 gives the link name libz.so; a name without a number, such as libz.so itself, does
    // not match and gets no link here.
    if (!std::regex_match(base, match, versioned) || linked_by_the_toolchain(match[1])) continue;
    const fs::path link = made.path() / "link" / match[1].str();
    // The first library wins. They come by folder and then by name, so libfoo.so.1 is taken before
    // libfoo.so.2.
    if (fs::exists(fs::symlink_status(link))) continue;
    // substr(1) drops the leading slash: /usr/lib/libz.so.1 gives link/libz.so pointing to
    // ../root/usr/lib/libz.so.1. Being relative, it still holds after the folder is renamed.
    fs::create_symlink(fs::path("../root") / entry.substr(1), link);
  }

  DeviceRecord record;
  record.name = request.name;
  record.source = over_ssh ? request.from : source.string();
  record.glibc = libc.glibc;
  record.glibcxx = glibcxx;
  // Follows the folder the C library was found in, not the mere presence of a multiarch folder.
  record.layout = chosen.libc.find("/arm-linux-gnueabi") != std::string::npos ? "multiarch" : "flat";
  record.libdirs = chosen.libdirs;
  record.loader = chosen.loader;
  record.shell = chosen.shell;
  record.hosts = chosen.hosts;
  record.flavour = libc.flavour;
  record.armv5te_libc = libc.fits;
  record.launcher_path = record.layout == "multiarch" ? "/usr/lib/arm-linux-gnueabi/librustload.so" : "/usr/lib/librustload.so";
  // The sha256 of the copy of a device file (empty: not copied).
  auto sha256_of_copy = [&](const std::string& path) {
    // Uses find and not at(), because os_release may be empty and then has no entry.
    // SshDevice::unchanged_guard compares these sums with the device's files later and leaves out
    // the empty ones.
    const auto real = chosen.real_of.find(path);
    return real == chosen.real_of.end() ? std::string() : sha256_of(root.string() + real->second);
  };
  record.libc = chosen.libc;
  record.libc_sha256 = sha256_of_copy(chosen.libc);
  record.loader_sha256 = sha256_of_copy(chosen.loader);
  record.os_release = chosen.os_release;
  record.os_release_sha256 = sha256_of_copy(chosen.os_release);
  if (over_ssh) {
    // This field decides the kind of device: left empty, the record is read back as a folder
    // device, which runs under emulation and takes no files.
    record.ssh_url = request.from;
    record.ssh_key = request.ssh_key;
    record.ssh_config = request.ssh_config;
    record.ssh_known_hosts = request.ssh_known_hosts;
    record.kernel = facts.kernel;
    record.cpu = facts.cpu;
    record.cpuinfo_flags = facts.cpuinfo_flags;
  }
  write_device_record(made.path(), record);

  const fs::path final_dir = devices / request.name;
  std::vector<std::string> library_names;
  for (const auto& entry : chosen.libraries) library_names.push_back(fs::path(entry).filename().string());
  std::sort(library_names.begin(), library_names.end());
  // unique() drops equal neighbours only, hence the sort before it. A library seen through both
  // /lib and /usr/lib is then named once.
  library_names.erase(std::unique(library_names.begin(), library_names.end()), library_names.end());
  std::ostringstream summary;
  summary << fmt::format("the device {}, from {}, in {}\n", request.name, printable(record.source), printable(final_dir.string()));
  summary << fmt::format("  glibc:      {} (the newest GLIBC_2.x its {} defines)\n", record.glibc, chosen.libc);
  if (!chosen.libstdcxx.empty())
    summary << fmt::format("  libstdc++:  GLIBCXX {} ({})\n", glibcxx.empty() ? "unknown" : glibcxx, chosen.libstdcxx);
  else
    summary << "  libstdc++:  none\n";
  summary << fmt::format("  layout:     {} (libraries in {})\n", record.layout, joined(record.libdirs));
  summary << fmt::format("  loader:     {}\n", record.loader);
  summary << fmt::format("  C library:  {}\n", record.flavour);
  // Only a note, not a refusal: such a device read over SSH runs its programs itself, while
  // FolderDevice::cannot_run refuses to emulate it.
  if (!record.armv5te_libc)
    summary << "  note:       an ARMv7 (or newer) C library: the launcher and ARMv5TE builds run on this device, but "
               "rustload try's ARM926 cannot run its programs\n";
  if (over_ssh) {
    summary << fmt::format("  kernel:     {}\n", printable(record.kernel));
    summary << fmt::format("  cpu:        {}\n", printable(record.cpu));
  }
  const std::string pretty = chosen.os_release.empty() ? "" : os_release_name(root.string() + chosen.real_of.at(chosen.os_release));
  summary << fmt::format("  os-release: {}{}{}\n", chosen.os_release.empty() ? "none" : chosen.os_release,
                         pretty.empty() ? "" : " ", printable(pretty));
  summary << fmt::format("  shell:      {}\n", record.shell);
  summary << fmt::format("  programs:   {}\n", joined(chosen.programs));
  if (!record.hosts.empty())
    summary << fmt::format("  hosts:      {} (dynamic: they take the launcher, and rustload run starts the first)\n",
                           joined(record.hosts));
  else
    summary << "  hosts:      none: every program copied is static, and loads no libraries (rustload try --hosts dlopen "
               "still runs)\n";
  summary << fmt::format("  libraries:  {}: {}\n", library_names.size(), joined(library_names));
  if (special_files > 0)
    summary << fmt::format("  skipped:    {} device nodes, FIFOs or sockets (never made)\n", special_files);
  if (chosen.odd_names > 0)
    summary << fmt::format("  skipped:    {} files whose names hold spaces or control characters\n", chosen.odd_names);
  // Kept in the device's folder with the same text that is printed below, and written before the
  // rename so that it arrives with the rest.
  write_file_atomically(made.path() / "summary", summary.str());

  // In place whole: the old folder of that name, if any, goes only once the new one is
  // there, and no command reads it then.
  const DeviceFolderLock readers_done(final_dir);
  std::error_code failed;
  // Declared after `readers_done`, so the old device is deleted, at the end of the function, while
  // its readers are still locked out.
  std::optional<TemporaryDir> old;
  if (fs::exists(fs::symlink_status(final_dir))) {
    old.emplace(devices, "." + request.name + ".old");
    // Moved to a name inside the temporary folder, as that folder itself already exists.
    fs::rename(final_dir, old->path() / "device", failed);
    if (failed) fail("cannot replace {}: {}", printable(final_dir.string()), failed.message());
  }
  // A single rename, so nobody finds a half-filled device under the final name.
  fs::rename(made.path(), final_dir, failed);
  if (failed) fail("cannot put {} in place: {}", printable(final_dir.string()), failed.message());
  // The folder has moved and is no longer temporary, so `made` must give it up.
  made.release();
  // Printed last, when the device is in place, so the summary does not announce one that failed to
  // get there.
  if (request.print_summary) {
    fmt::print("{}", summary.str());
    std::fflush(stdout);
  }
  return record;
}

}  // namespace rustload
