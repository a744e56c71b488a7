/*
 * Keeps shared folders whole while several runs use them, with flock locks on files beside them
 * and renames that put finished content in place at once. make_once ties it together: it looks for
 * the folder, takes the lock, looks again, fills a TemporaryDir, writes a manifest of sizes,
 * hashes and link targets, then renames. damage_of later compares a folder with that manifest, and
 * made_whole remembers the verdict for the rest of the run. Device folders use a pair of locks
 * instead, always taken gate first, then use.
 */
#include "cache.h"

#include "output.h"
#include "scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace rustload {

FileLock::FileLock(const fs::path& file, const std::string& what, Kind kind) : file_(file) {
  fs::create_directories(file.parent_path());
  const int operation = kind == Kind::exclusive ? LOCK_EX : LOCK_SH;
  bool said = false;
  while (true) {
    // Opened afresh each round, since the name may by then belong to a new file. O_CLOEXEC keeps
    // the lock out of programs this run starts, which would otherwise hold it on after this run
    // closes it.
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("cannot open the lock {}: {}", printable(file.string()), strerror(errno));
    // Tried without blocking first, so that the wait can be announced, once, before the blocking
    // call below.
    if (flock(fd_, operation | LOCK_NB) != 0) {
      if (!said) {
        long long pid = 0, since = 0;
        std::ifstream(file) >> pid >> since;
        char when[64] = "a moment ago";
        if (since > 0) {
          time_t at = static_cast<time_t>(since);
          strftime(when, sizeof when, "since %H:%M:%S", localtime(&at));
        }
        // The holder writes its process id just after it takes the lock: it may not be there yet.
        status("Waiting", pid > 0 ? fmt::format("for {}: another rustload (process {}) has held its lock {}", what, pid, when)
                                  : fmt::format("for {}: another rustload holds its lock", what));
        said = true;
      }
      while (flock(fd_, operation) != 0)
        if (errno != EINTR) fail("cannot lock {}: {}", printable(file.string()), strerror(errno));
    }
    // The file may have been removed (remove_file) while we waited: then lock the new one.
    struct stat held {}, named {};
    // Same device and inode means the locked file is still the one others will open by name. If
    // not, this lock would exclude nobody who comes later, so it is dropped and the loop starts
    // over.
    if (fstat(fd_, &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      break;
    close(fd_);
  }
  if (kind == Kind::exclusive) {
    // Whose it is, for a run that waits for it.
    std::string holder = fmt::format("{} {}\n", getpid(), static_cast<long long>(time(nullptr)));
    // Only for the message of a waiting run, so a failed write is ignored; the lock itself does
    // not depend on the content.
    if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, holder.data(), holder.size(), 0);
  }
}

// Call it only while the lock is held: it unlinks by name, and without the lock that could be
// another run's file. The lock lasts until the destructor closes the descriptor.
void FileLock::remove_file() {
  if (fd_ >= 0) unlink(file_.c_str());
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Gives devices/NAME and devices/NAME/ the same lock: a trailing slash leaves no filename, so the
// parent path is taken, and both yield devices/.NAME.use.lock. Beside the folder, the lock file
// stays put when the folder is swapped or removed.
fs::path lock_beside(const fs::path& folder, const std::string& kind) {
  const fs::path dir = fs::absolute(folder).lexically_normal();
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();
  return named.parent_path() / ("." + named.filename().string() + "." + kind + ".lock");
}

std::string device_named(const fs::path& folder) {
  const fs::path dir = fs::absolute(folder).lexically_normal();
  return "the device " + (dir.has_filename() ? dir : dir.parent_path()).filename().string();
}

}  // namespace

void use_device_folder(const fs::path& folder) {
  // This run's, held till it ends; once for each folder, however many times it is used.
  static std::map<std::string, std::unique_ptr<FileLock>> held;
  const fs::path use = lock_beside(folder, "use");
  // Besides saving work, this prevents a deadlock: a second pass would wait at the gate for a
  // writer that is itself waiting for the use lock this run already holds.
  if (held.count(use.string())) return;
  try {
    // Released when this block ends, while the use lock is kept. A writer holds the gate while it
    // waits for use, so new readers stop here and the writer waits only for those already in.
    FileLock gate(lock_beside(folder, "gate"), device_named(folder), FileLock::Kind::shared);
    auto lock = std::make_unique<FileLock>(use, device_named(folder), FileLock::Kind::shared);
    if (!fs::exists(folder / "device.toml")) {
      // Removed while we waited: no lock files are left of a device that is gone.
      lock->remove_file();
      gate.remove_file();
      return;
    }
    held[use.string()] = std::move(lock);
  } catch (const Failure&) {
    // A device folder where no lock can be made (a read-only place) is read unlocked.
  }
}

// Both locks are exclusive by default. The gate is taken first because gate_ is declared before
// use_ in the class; swapping the members would let new readers in while the writer waits.
DeviceFolderLock::DeviceFolderLock(const fs::path& folder)
    : gate_(lock_beside(folder, "gate"), device_named(folder) + ", for the commands reading it to end"),
      use_(lock_beside(folder, "use"), device_named(folder) + ", for the commands reading it to end") {}

void DeviceFolderLock::remove_files() {
  use_.remove_file();
  gate_.remove_file();
}

TemporaryDir::TemporaryDir(const fs::path& parent, const std::string& prefix) {
  fs::create_directories(parent);
  std::string pattern = (parent / (prefix + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) fail("cannot make a folder in {}: {}", printable(parent.string()), strerror(errno));
  path_ = pattern;
  slot_ = remember_folder(path_);
}

TemporaryDir::~TemporaryDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A folder its owner may not write to could not be emptied. Errors are ignored here and below,
  // as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
  forget_folder(slot_);  // after: a stop half way through removes the rest
}

// Call it only after the rename has succeeded. The empty path turns the destructor into a no-op,
// and forgetting the slot keeps a stop from removing the folder.
void TemporaryDir::release() {
  forget_folder(slot_);
  slot_ = -1;
  path_.clear();
}

namespace {

bool checking_what_is_made = false;

fs::path manifest_of(const fs::path& place) {
  return place.parent_path() / ("." + place.filename().string() + ".manifest");
}

// FNV-1a, 64 bits, of a file's bytes; empty when it cannot be read.
std::string file_hash(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link count as unreadable, rather than hashing what it points to.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  uint64_t hash = 14695981039346656037ull;
  std::vector<unsigned char> buffer(1 << 20);
  ssize_t got;
  while ((got = read(fd, buffer.data(), buffer.size())) > 0)
    for (ssize_t i = 0; i < got; ++i) {
      hash ^= buffer[static_cast<size_t>(i)];
      hash *= 1099511628211ull;
    }
  close(fd);
  // A read error gives no hash at all, so that a file read half way is not taken for a shorter
  // one.
  return got < 0 ? "" : fmt::format("{:016x}", hash);
}

// Links are recorded by their target text, not followed. Directories get no entry of their own, so
// a missing empty one goes unnoticed by damage_of.
nlohmann::json record_of(const fs::path& dir) {
  nlohmann::json files = nlohmann::json::array(), links = nlohmann::json::array();
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(dir).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status))
      links.push_back({{"path", path}, {"target", fs::read_symlink(it->path()).string()}});
    else if (fs::is_regular_file(status))
      files.push_back({{"path", path}, {"size", fs::file_size(it->path())}, {"hash", file_hash(it->path())}});
  }
  return {{"files", files}, {"links", links}};
}

// What was checked in this run, and what it found.
std::map<std::string, std::string>& checked() {
  static std::map<std::string, std::string> found;
  return found;
}

}  // namespace

// Walks the record, not the folder: the first difference is returned, and files added since are
// not reported. Sizes are compared before hashes, so a truncated file is found without reading it.
std::string damage_of(const fs::path& place, bool hashes) {
  std::ifstream in(manifest_of(place));
  if (!in) return "";
  const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
  if (record.is_discarded() || !record.contains("files"))
    return fmt::format("its record {} is damaged", printable(manifest_of(place).string()));
  for (const auto& file : record["files"]) {
    const fs::path path = place / file.value("path", "");
    const std::string shown = printable(path.string());
    struct stat st {};
    // lstat, so that a link put in a file's place is reported instead of being followed.
    if (lstat(path.c_str(), &st) != 0) return fmt::format("{} is missing", shown);
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is no longer a file", shown);
    const auto size = file.value("size", std::uint64_t(0));
    if (static_cast<std::uint64_t>(st.st_size) != size)
      return fmt::format("{} is {} bytes, {} when it was made", shown, st.st_size, size);
    if (hashes && file_hash(path) != file.value("hash", ""))
      return fmt::format("{}'s content is not what it was when it was made", shown);
  }
  for (const auto& link : record.value("links", nlohmann::json::array())) {
    const fs::path path = place / link.value("path", "");
    std::error_code failed;
    if (fs::read_symlink(path, failed).string() != link.value("target", "") || failed)
      return fmt::format("the link {} is missing or changed", printable(path.string()));
  }
  return "";
}

std::string damage_under(const fs::path& folder) {
  std::error_code failed;
  for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
    const std::string name = it->path().filename().string();
    static const std::string suffix = ".manifest";
    if (name.size() <= suffix.size() + 1 || name[0] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // Undoes manifest_of: ".abc.manifest" has 13 characters, less the dot and the 9 of the suffix
    // leaves 3, "abc".
    const fs::path place = folder / name.substr(1, name.size() - 1 - suffix.size());
    // A run stopped between writing the manifest and the rename leaves a record without its
    // folder; that is not damage.
    if (!fs::exists(place)) continue;
    if (std::string damage = damage_of(place, false); !damage.empty()) return damage;
  }
  return "";
}

void check_what_is_made() { checking_what_is_made = true; }

// Hashing a large folder is slow, so the verdict is kept by path. Whoever changes the folder must
// erase its entry from checked(), as make_once does.
bool made_whole(const fs::path& place) {
  if (!fs::exists(place)) return false;
  if (!checking_what_is_made) return true;
  auto found = checked().find(place.string());
  if (found == checked().end()) found = checked().emplace(place.string(), damage_of(place, true)).first;
  return found->second.empty();
}

fs::path make_once(const fs::path& place, const std::string& what, const std::function<void(const fs::path&)>& make) {
  if (made_whole(place)) return place;
  // Made once, and perhaps at length (a download, a build): never quiet for long.
  QuietTicker ticker(what);
  FileLock lock(place.string() + ".lock", what);
  std::optional<TemporaryDir> damaged;
  if (fs::exists(place)) {
    // The verdict from before the wait may be out of date, as the run that held the lock may have
    // remade the folder.
    checked().erase(place.string());
    if (made_whole(place)) return place;  // made, or made again, by the run we waited for
    // Damaged: moved aside (and removed at the end), then made again.
    statusf("Remaking", "{}: {}", what, checked()[place.string()]);
    // Its name begins with one of the leftover prefixes below, hence the exception for it there.
    // Declared after the lock, it is removed while the lock is still held.
    damaged.emplace(place.parent_path(), place.filename().string() + ".damaged");
    std::error_code failed;
    fs::rename(place, damaged->path() / "old", failed);
    if (failed) fail("cannot move the damaged {} aside: {}", printable(place.string()), failed.message());
    checked().erase(place.string());
  }
  // What runs killed half way left (we hold the lock: none is being made now).
  for (const std::string& leftover_prefix : {place.filename().string() + ".new.", place.filename().string() + ".damaged."})
    for (const auto& entry : fs::directory_iterator(place.parent_path()))
      if (entry.path().filename().string().rfind(leftover_prefix, 0) == 0 && (!damaged || entry.path() != damaged->path())) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
  // Beside the final place, so that the rename stays within one filesystem. If make throws, the
  // destructor removes what was half made.
  TemporaryDir made(place.parent_path(), place.filename().string() + ".new");
  make(made.path());
  // Its record, for a later check: written before it is in place, so that none is without one.
  write_file_atomically(manifest_of(place), record_of(made.path()).dump() + "\n");
  std::error_code failed;
  fs::rename(made.path(), place, failed);
  if (failed) fail("cannot put {} in place: {}", printable(place.string()), failed.message());
  made.release();
  return place;
}

std::string content_key(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // Padded to 16 digits, so that keys with leading zeros keep the same length.
  return fmt::format("{:016x}", hash);
}

// An empty file and an unreadable one both give "", so a caller cannot tell them apart.
std::string file_content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file_atomically(const fs::path& file, const std::string& content, fs::perms mode) {
  fs::create_directories(file.parent_path());
  // The process id keeps two runs writing the same file from sharing one temporary.
  std::string temporary = file.string() + ".new." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the check, so that a failure in the final flush, such as a full disk, is seen
    // before the old file is replaced.
    out.close();
    if (!out) fail("cannot write {}", printable(temporary));
  }
  // Set before the rename, so that the file does not appear under its name with another mode.
  fs::permissions(temporary, mode);
  std::error_code failed;
  fs::rename(temporary, file, failed);
  if (failed) {
    fs::remove(temporary, failed);
    fail("cannot write {}: {}", printable(file.string()), failed.message());
  }
}

}  // namespace rustload
