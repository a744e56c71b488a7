// Things made once and shared by every crate and every run: made under a lock, in a
// temporary folder beside their place, and renamed into place whole, so that two runs at
// once never see half of one, and an interrupted run leaves nothing a later run does not
// clean up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace rustload {

namespace fs = std::filesystem;

// An exclusive (or shared) lock on a file, held while the object lives. A wait for a lock
// that another run holds is said, with whose it is and since when.
class FileLock {
 public:
  enum class Kind { exclusive, shared };
  FileLock(const fs::path& file, const std::string& what, Kind kind = Kind::exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock's file, while it is held, when what it guards is not there (a refused
  // add): a run that waited for it takes the lock afresh on a new file.
  void remove_file();

 private:
  fs::path file_;
  int fd_ = -1;
};

// A device folder (devices/NAME, or one given by its path) in use: its readers hold a
// shared lock on .NAME.use.lock beside it for as long as the run lasts, and what replaces
// or removes it (the swap of device add, device remove) holds it exclusively, so that a
// reader sees the whole device or none. A gate (.NAME.gate.lock), taken by readers only on
// their way in, keeps new readers from starving a writer that waits.
void use_device_folder(const fs::path& folder);
class DeviceFolderLock {
 public:
  explicit DeviceFolderLock(const fs::path& folder);
  // Removes the lock files, while they are held, once the device is gone.
  void remove_files();

 private:
  FileLock gate_, use_;
};

// Makes `place` once: when it does not exist, under the lock `place`.lock, `make` fills a
// new temporary folder beside it, which is then renamed to `place`. Leftovers of runs that
// were killed (`place`.new.*) are removed first. Returns `place`.
fs::path make_once(const fs::path& place, const std::string& what, const std::function<void(const fs::path& dir)>& make);

// What make_once made is recorded beside it (.PLACE.manifest): each file's size and the
// hash of its content, each link's target. Returns what is wrong with `place` now, in
// words ("FILE is 10 bytes, 20 when it was made"), or empty when it is whole (or has no
// record: made before records were kept). Sizes alone unless `hashes`.
std::string damage_of(const fs::path& place, bool hashes);

// The first damage of the things made once in `folder` (sizes alone: cheap), or empty.
std::string damage_under(const fs::path& folder);

// From now on, make_once checks each thing it finds made (hashes too), and makes again
// what is damaged, saying so: rustload setup's way. made_whole(place) is the check alone.
void check_what_is_made();
bool made_whole(const fs::path& place);

// The key of a thing made once, from the text of everything it is made from: a folder
// named with it is made anew when any of that changes, and never changed in place
// (FNV-1a, 64 bits, as 16 hex digits).
std::string content_key(const std::string& text);

// A file's bytes; "" when it cannot be read.
std::string file_content(const fs::path& file);

// Writes `content` to `file` through a temporary file beside it and a rename.
void write_file_atomically(const fs::path& file, const std::string& content, fs::perms mode = fs::perms(0644));

// A temporary folder, removed with what it holds when the object goes, or when the run is
// stopped by a signal (scratch.h).
class TemporaryDir {
 public:
  explicit TemporaryDir(const fs::path& parent, const std::string& prefix = "tmp");
  ~TemporaryDir();
  TemporaryDir(const TemporaryDir&) = delete;
  TemporaryDir& operator=(const TemporaryDir&) = delete;
  const fs::path& path() const { return path_; }
  // Keeps the folder: the caller has renamed it into place.
  void release();

 private:
  fs::path path_;
  int slot_ = -1;  // where a stop finds it
};

}  // namespace rustload
