#include "cache.h"

#include "output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace rustload {

FileLock::FileLock(const fs::path& file, const std::string& what, Kind kind) {
  fs::create_directories(file.parent_path());
  fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("cannot open the lock {}: {}", printable(file.string()), strerror(errno));
  const int operation = kind == Kind::exclusive ? LOCK_EX : LOCK_SH;
  if (flock(fd_, operation | LOCK_NB) == 0) {
    if (kind == Kind::exclusive) {
      // Whose it is, for a run that waits for it.
      std::string holder = fmt::format("{} {}\n", getpid(), static_cast<long long>(time(nullptr)));
      if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, holder.data(), holder.size(), 0);
    }
    return;
  }
  long long pid = 0, since = 0;
  std::ifstream(file) >> pid >> since;
  char when[64] = "a moment ago";
  if (since > 0) {
    time_t at = static_cast<time_t>(since);
    strftime(when, sizeof when, "%H:%M:%S", localtime(&at));
  }
  status("Waiting", fmt::format("for {}: another rustload (process {}) has held its lock since {}", what, pid, when));
  while (flock(fd_, operation) != 0)
    if (errno != EINTR) fail("cannot lock {}: {}", printable(file.string()), strerror(errno));
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

TemporaryDir::TemporaryDir(const fs::path& parent, const std::string& prefix) {
  fs::create_directories(parent);
  std::string pattern = (parent / (prefix + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) fail("cannot make a folder in {}: {}", printable(parent.string()), strerror(errno));
  path_ = pattern;
}

TemporaryDir::~TemporaryDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

fs::path make_once(const fs::path& place, const std::string& what, const std::function<void(const fs::path&)>& make) {
  if (fs::exists(place)) return place;
  // Made once, and perhaps at length (a download, a build): never quiet for long.
  QuietTicker ticker;
  FileLock lock(place.string() + ".lock", what);
  if (fs::exists(place)) return place;  // made by the run we waited for
  // What runs killed half way left (we hold the lock: none is being made now).
  const std::string leftover_prefix = place.filename().string() + ".new.";
  for (const auto& entry : fs::directory_iterator(place.parent_path()))
    if (entry.path().filename().string().rfind(leftover_prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  TemporaryDir made(place.parent_path(), place.filename().string() + ".new");
  make(made.path());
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
  return fmt::format("{:016x}", hash);
}

std::string file_content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file_atomically(const fs::path& file, const std::string& content, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::string temporary = file.string() + ".new." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) fail("cannot write {}", printable(temporary));
  }
  fs::permissions(temporary, mode);
  std::error_code failed;
  fs::rename(temporary, file, failed);
  if (failed) {
    fs::remove(temporary, failed);
    fail("cannot write {}: {}", printable(file.string()), failed.message());
  }
}

}  // namespace rustload
