/*
 * Answers questions about Debian packages from apt's own cache, and downloads and unpacks .deb
 * files without installing them. PackageLists opens the cache once in its constructor, and its
 * queries then look a package up by name and walk apt's iterators; a name apt does not know gives
 * an empty or false answer. download_packages runs apt-get, and unpack_deb opens the outer ar
 * archive and hands its data member to unpack_data, which reads the tar inside as a stream and
 * writes it to disk. Failures of apt and libarchive are reported through fail with the library's
 * own message.
 */
#include "debian_packages.h"

#include "output.h"
#include "process.h"

#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/policy.h>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

namespace rustload {

namespace {

// apt's first error, its other messages dropped.
std::string apt_error() {
  std::string first;
  // The queue is emptied even after the first error is found, so that a later failure does not
  // report messages left from this one.
  while (!_error->empty()) {
    std::string message;
    bool is_error = _error->PopMessage(message);
    if (is_error && first.empty()) first = message;
  }
  return first.empty() ? "no reason given" : first;
}

}  // namespace

// The two pointers are borrowed from the cache file, which owns what they point to, so they are
// usable only as long as this struct lives.
struct PackageLists::Cache {
  pkgCacheFile file;
  pkgCache* packages = nullptr;
  pkgPolicy* policy = nullptr;

  pkgCache::PkgIterator find(const std::string& name) const { return packages->FindPkg(name); }
};

PackageLists::PackageLists() {
  // apt's configuration is global to the process, so it is set up once, by the first PackageLists;
  // a failure is remembered too, and later objects fail as well.
  static const bool initialised = pkgInitConfig(*_config) && pkgInitSystem(*_config, _system);
  if (!initialised) fail("apt cannot read its configuration: {}", printable(apt_error()));
  auto cache = std::make_unique<Cache>();
  cache->packages = cache->file.GetPkgCache();
  // The policy is built on the package cache, so it is asked for only when that opened.
  if (cache->packages) cache->policy = cache->file.GetPolicy();
  if (!cache->packages || !cache->policy) fail("apt cannot read the package lists: {}", printable(apt_error()));
  // Ownership passes to the raw pointer only after the checks; a failure above still frees the
  // cache through the unique_ptr, since the destructor does not run for a constructor that throws.
  cache_ = cache.release();
}

PackageLists::~PackageLists() { delete cache_; }

std::optional<std::string> PackageLists::candidate(const std::string& name) const {
  pkgCache::PkgIterator package = cache_->find(name);
  if (package.end()) return std::nullopt;
  // The version apt would install by its pins and priorities, which need not be the newest one
  // listed.
  pkgCache::VerIterator version = cache_->policy->GetCandidateVer(package);
  if (version.end()) return std::nullopt;
  return version.VerStr();
}

std::optional<std::string> PackageLists::installed(const std::string& name) const {
  pkgCache::PkgIterator package = cache_->find(name);
  if (package.end() || package.CurrentVer().end()) return std::nullopt;
  return package.CurrentVer().VerStr();
}

bool PackageLists::has(const PackageVersion& wanted) const {
  pkgCache::PkgIterator package = cache_->find(wanted.name);
  if (package.end()) return false;
  for (pkgCache::VerIterator version = package.VersionList(); !version.end(); ++version)
    if (wanted.version == version.VerStr()) return true;
  return false;
}

bool PackageLists::has_architecture(const std::string& arch) const {
  auto known = APT::Configuration::getArchitectures();
  return std::find(known.begin(), known.end(), arch) != known.end();
}

std::vector<std::vector<std::string>> PackageLists::depends(const PackageVersion& wanted) const {
  std::vector<std::vector<std::string>> all;
  pkgCache::PkgIterator package = cache_->find(wanted.name);
  if (package.end()) return all;
  for (pkgCache::VerIterator version = package.VersionList(); !version.end(); ++version) {
    if (wanted.version != version.VerStr()) continue;
    // The loop has no step of its own: GlobOr moves dep on, also for the groups skipped below.
    for (pkgCache::DepIterator dep = version.DependsList(); !dep.end();) {
      pkgCache::DepIterator first, last;
      dep.GlobOr(first, last);  // moves dep past the group
      // Recommends, Suggests, Conflicts and the like are passed over. For "a | b, c" the result is
      // {{a, b}, {c}}.
      if (first->Type != pkgCache::Dep::Depends && first->Type != pkgCache::Dep::PreDepends) continue;
      std::vector<std::string> alternatives;
      for (pkgCache::DepIterator member = first;; ++member) {
        // The pretty form leaves the architecture out for native packages and adds it for foreign
        // ones, as in libc6:armel.
        alternatives.push_back(member.TargetPkg().FullName(true));
        // last is the group's final member and belongs to it, so the test comes after the push.
        if (member == last) break;
      }
      all.push_back(alternatives);
    }
    break;
  }
  return all;
}

bool PackageLists::satisfied(const std::string& name) const {
  pkgCache::PkgIterator package = cache_->find(name);
  if (package.end()) return false;
  if (!package.CurrentVer().end()) return true;
  // A provider counts only when its installed version is the very one that provides the name;
  // another version of it may not.
  for (pkgCache::PrvIterator provider = package.ProvidesList(); !provider.end(); ++provider)
    if (provider.OwnerPkg().CurrentVer() == provider.OwnerVer()) return true;
  return false;
}

void download_packages(const std::vector<PackageVersion>& packages, const fs::path& dir) {
  Command download;
  download.argv = {"apt-get", "download", "-q"};
  for (const auto& package : packages) download.argv.push_back(package.wanted());
  download.cwd = dir;
  download.out = Command::Output::to_stderr;  // apt's "Get:" lines are the progress
  download.err = Command::Output::capture;
  Result result = run(download);
  if (result.ok()) return;
  std::string reason, wanted;
  size_t at = result.err.find("E: ");
  // Takes apt's first "E: " line without its newline; when that line is the last and has no
  // newline, the rest of the text is taken.
  if (at != std::string::npos) reason = result.err.substr(at, result.err.find('\n', at) - at);
  for (const auto& package : packages) wanted += " " + package.wanted();
  fail("apt-get download{} failed ({}){}{}", printable(wanted), result.describe(), reason.empty() ? "" : ": ",
       printable(reason));
}

namespace {

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

// The data.tar member read straight out of the .deb's ar archive.
struct Member {
  // Borrowed from unpack_deb, whose reader must stay on this member until the inner tar has been
  // read.
  archive* deb;
  char buffer[65536];
};

la_ssize_t read_member(archive*, void* data, const void** buffer) {
  auto* member = static_cast<Member*>(data);
  *buffer = member->buffer;
  // Gives the tar reader its next block; 0 at the member's end tells it that the input is over.
  // The block stays in the Member's buffer until the next call.
  return archive_read_data(member->deb, member->buffer, sizeof member->buffer);
}

// Expects a normalised path: a/../b has then become b, and a ".." that is left really leads above
// the folder.
bool inside(const fs::path& relative) {
  if (relative.is_absolute()) return false;
  for (const auto& part : relative)
    if (part == "..") return false;
  return true;
}

void unpack_data(archive* deb, const fs::path& deb_path, const fs::path& dir) {
  // Declared before the tar reader, so that it is destroyed after it: the reader calls back into
  // this buffer.
  auto data = std::make_unique<Member>();
  data->deb = deb;
  ArchiveReader tar;
  archive_read_support_format_tar(tar.handle);
  archive_read_support_filter_all(tar.handle);
  if (archive_read_open(tar.handle, data.get(), nullptr, read_member, nullptr) != ARCHIVE_OK)
    fail("cannot read {}: {}", printable(deb_path.string()), archive_error_string(tar.handle));
  DiskWriter disk;
  // No writing through a symbolic link the package made, nor above the folder.
  archive_write_disk_set_options(disk.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* entry = nullptr;
  int got;
  while ((got = archive_read_next_header(tar.handle, &entry)) == ARCHIVE_OK) {
    fs::path relative = fs::path(archive_entry_pathname(entry)).lexically_normal();
    // The entry for the package's root is the target folder itself, which exists already.
    if (relative == "." || relative == "./") continue;
    if (!inside(relative)) fail("{} holds a file outside its folder: {}", printable(deb_path.string()), printable(relative.string()));
    archive_entry_set_pathname(entry, (dir / relative).c_str());
    // A hard link names its target by its path in the package, so it needs the same check and the
    // same prefix as the entry's own path.
    if (const char* link = archive_entry_hardlink(entry)) {
      fs::path target = fs::path(link).lexically_normal();
      if (!inside(target)) fail("{} links outside its folder: {}", printable(deb_path.string()), printable(link));
      archive_entry_set_hardlink(entry, (dir / target).c_str());
    }
    if (archive_write_header(disk.handle, entry) != ARCHIVE_OK)
      fail("cannot unpack {} from {}: {}", printable(relative.string()), printable(deb_path.string()),
           archive_error_string(disk.handle));
    const void* block;
    size_t size;
    la_int64_t offset;
    int read;
    // Blocks carry their offset, so holes in a sparse file keep their place.
    while ((read = archive_read_data_block(tar.handle, &block, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(disk.handle, block, size, offset) != ARCHIVE_OK)
        fail("cannot write {}: {}", printable((dir / relative).string()), archive_error_string(disk.handle));
    if (read != ARCHIVE_EOF) fail("cannot read {}: {}", printable(deb_path.string()), archive_error_string(tar.handle));
    // Some write errors show only when the entry is closed, so this result is checked as well.
    if (archive_write_finish_entry(disk.handle) != ARCHIVE_OK)
      fail("cannot write {}: {}", printable((dir / relative).string()), archive_error_string(disk.handle));
  }
  if (got != ARCHIVE_EOF) fail("cannot read {}: {}", printable(deb_path.string()), archive_error_string(tar.handle));
}

}  // namespace

void unpack_deb(const fs::path& deb_path, const fs::path& dir) {
  // Checked for symbolic links from the root down: the folder's own path has none.
  const fs::path real_dir = fs::canonical(dir);
  ArchiveReader deb;
  archive_read_support_format_ar(deb.handle);
  if (archive_read_open_filename(deb.handle, deb_path.c_str(), 65536) != ARCHIVE_OK)
    fail("cannot open {}: {}", printable(deb_path.string()), archive_error_string(deb.handle));
  archive_entry* entry = nullptr;
  while (archive_read_next_header(deb.handle, &entry) == ARCHIVE_OK) {
    // The member's ending tells its compression (data.tar.xz, data.tar.zst); matching the start is
    // enough, as unpack_data detects the filter itself.
    if (std::string(archive_entry_pathname(entry)).rfind("data.tar", 0) == 0) {
      unpack_data(deb.handle, deb_path, real_dir);
      return;
    }
  }
  fail("{} is not a Debian package: it has no data.tar member", printable(deb_path.string()));
}

}  // namespace rustload
