#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>

namespace rustload {

namespace {

// Fixed tables, so that the signal handler reads them without locks or allocation: a slot
// is taken, filled, and then marked in use; the handler reads only slots in use.
constexpr int folder_slots = 32;
constexpr size_t longest_path = 4096;
enum SlotState : int { slot_free, slot_filling, slot_used };
char folder_paths[folder_slots][longest_path];
std::atomic<int> folder_state[folder_slots];

constexpr int child_slots = 16;
std::atomic<pid_t> child_pids[child_slots];
std::atomic<bool> child_groups[child_slots];

// Removes `name` under `dir_fd`, a folder with all it holds, with system calls alone (it
// runs in a signal handler). Links are removed, never followed.
void remove_tree_at(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
  const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)fchmod(fd, 0700);  // a read-only folder (cargo makes some) would keep what it holds
  // Entries are removed as they are read; read again from the start until none is left.
  bool removed_any = true;
  while (removed_any) {
    removed_any = false;
    lseek(fd, 0, SEEK_SET);
    char buffer[1024];  // small: a deep tree takes a frame per level
    for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        remove_tree_at(fd, entry->d_name);
        removed_any = true;
      }
    }
  }
  close(fd);
  unlinkat(dir_fd, name, AT_REMOVEDIR);
}

void say(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

void on_stop(int signal) {
  for (int i = 0; i < child_slots; ++i)
    if (pid_t pid = child_pids[i].load(); pid > 0) kill(child_groups[i].load() ? -pid : pid, SIGKILL);
  for (int i = 0; i < folder_slots; ++i)
    if (folder_state[i].load() == slot_used) remove_tree_at(AT_FDCWD, folder_paths[i]);
  say(signal == SIGINT    ? "error: stopped by SIGINT (Ctrl-C)"
      : signal == SIGTERM ? "error: stopped by SIGTERM"
                          : "error: stopped by SIGHUP");
  say("; the temporary folders of this run are removed\n");
  // Ended by that signal, as a program without a handler is, for whoever waits for it.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

void stop_cleanly_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigfillset(&action.sa_mask);  // one stop at a time
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::error_code failed;
  const fs::path temporary = fs::temp_directory_path(failed);
  remove_abandoned_scratch("/tmp");
  if (!failed && temporary != "/tmp") remove_abandoned_scratch(temporary);
}

int remember_folder(const fs::path& folder) {
  const std::string path = fs::absolute(folder).string();
  if (path.size() >= longest_path) return -1;
  for (int i = 0; i < folder_slots; ++i) {
    int expected = slot_free;
    if (!folder_state[i].compare_exchange_strong(expected, slot_filling)) continue;
    std::memcpy(folder_paths[i], path.c_str(), path.size() + 1);
    folder_state[i].store(slot_used);
    return i;
  }
  return -1;
}

void forget_folder(int slot) {
  if (slot >= 0) folder_state[slot].store(slot_free);
}

ChildOfThisRun::ChildOfThisRun(pid_t pid, bool own_group) {
  for (int i = 0; i < child_slots; ++i) {
    // Taken (-1), then described, then filled: the handler reads only slots with a pid.
    pid_t none = 0;
    if (!child_pids[i].compare_exchange_strong(none, -1)) continue;
    child_groups[i].store(own_group);
    child_pids[i].store(pid);
    slot_ = i;
    return;
  }
}

ChildOfThisRun::~ChildOfThisRun() {
  if (slot_ >= 0) child_pids[slot_].store(0);
}

ScratchDir::ScratchDir(const std::string& what, const fs::path& parent)
    : dir_(parent, "rustload-" + what + "." + std::to_string(getpid())) {}

void remove_abandoned_scratch(const fs::path& parent) {
  static const std::regex scratch_name("rustload-[a-z-]+\\.([0-9]{1,10})\\.[A-Za-z0-9]{6}");
  std::error_code failed;
  for (fs::directory_iterator it(parent, failed), end; !failed && it != end; it.increment(failed)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, scratch_name)) continue;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    const long long owner = std::stoll(match[1]);
    if (owner <= 0 || owner > 0x7fffffff) continue;
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;  // its run goes on
    remove_tree_at(AT_FDCWD, it->path().c_str());
  }
}

}  // namespace rustload
