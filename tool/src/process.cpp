#include "process.h"

#include "output.h"
#include "scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace rustload {

namespace fs = std::filesystem;

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

std::string Result::describe() const {
  if (stalled) return "did nothing for too long, and was killed";
  if (timed_out) return "did not end in time, and was killed";
  if (signal) return fmt::format("killed by {}", signal_name(signal));
  return fmt::format("exit status {}", exit_code);
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound includes dirs.size() so that an empty last entry counts: for "/usr/bin:" (9
  // characters) the second pass starts at 9 and looks in ".", as an empty PATH entry means the
  // current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(end > start ? dirs.substr(start, end - start) : ".") / name;
    if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The map holds one entry per name, so a value in command.env replaces the inherited one rather
// than standing beside it. Inherited entries without '=' are dropped.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> values;
  if (!command.clear_env)
    for (char** entry = environ; *entry; ++entry) {
      std::string pair = *entry;
      auto equals = pair.find('=');
      if (equals != std::string::npos) values[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
  for (const auto& [name, value] : command.env) {
    if (value)
      values[name] = *value;
    else
      values.erase(name);
  }
  std::vector<std::string> pairs;
  for (const auto& [name, value] : values) pairs.push_back(name + "=" + value);
  return pairs;
}

// The list points into strings, which must outlive it and stay unchanged while it is used; the
// null marks its end for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// How far a process has read its standard input, when that is a file: what it has taken
// of what it is sent.
long long input_position(pid_t pid) {
  std::ifstream info(fmt::format("/proc/{}/fdinfo/0", pid));
  for (std::string key; info >> key;) {
    if (key == "pos:") {
      long long position = -1;
      info >> position;
      return position;
    }
  }
  return -1;
}

// Both ends close on exec, so the child keeps just the copies that dup2 makes, which lack that
// flag. An end closed early must be set to -1, or the destructor closes the same number again, by
// then perhaps another file's.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe: {}", strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

}  // namespace

Result run(const Command& command) {
  if (command.argv.empty()) fail("internal: an empty command");
  auto program = find_program(command.argv[0]);
  if (!program) fail("{} is not installed (not found on PATH): make deps, or rustload setup, installs it", command.argv[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a time-out ends the whole of it; default signal
  // handling and an empty mask, whatever ours are.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.timeout || command.own_group || command.on_tick) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::string stdin_path = command.stdin_file.empty() ? "/dev/null" : command.stdin_file.string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  Pipe out_pipe, err_pipe;
  auto route = [&](Command::Output how, int fd, Pipe& pipe) {
    switch (how) {
      case Command::Output::capture: posix_spawn_file_actions_adddup2(&actions, pipe.write, fd); break;
      case Command::Output::inherit: break;
      case Command::Output::to_stderr: posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, fd); break;
      case Command::Output::discard: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); break;
    }
  };
  route(command.out, STDOUT_FILENO, out_pipe);
  route(command.err, STDERR_FILENO, err_pipe);
  for (const auto& [fd, file] : command.write_files)
    posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> envp = child_environment(command);
  auto argv_list = pointers(argv);
  auto envp_list = pointers(envp);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv_list.data(), envp_list.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) fail("cannot run {}: {}", printable(program->string()), strerror(spawned));
  const ChildOfThisRun child(pid, command.timeout.has_value());
  close(out_pipe.write);
  out_pipe.write = -1;
  close(err_pipe.write);
  err_pipe.write = -1;

  Result result;
  const bool deadline = command.timeout.has_value();
  const auto deadline_at = std::chrono::steady_clock::now() + command.timeout.value_or(std::chrono::milliseconds(0));
  auto last_progress = std::chrono::steady_clock::now();
  long long input_read = input_position(pid);
  std::vector<std::pair<int, std::string*>> open;
  if (command.out == Command::Output::capture) open.push_back({out_pipe.read, &result.out});
  if (command.err == Command::Output::capture) open.push_back({err_pipe.read, &result.err});
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
    int wait_ms = command.on_tick ? 100 : -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      if (command.on_tick) wait_ms = std::min(wait_ms, 100);
    }
    if (command.idle_timeout) {
      // A second at most between looks at its input; killed once nothing moved for long enough.
      const auto now = std::chrono::steady_clock::now();
      if (long long position = input_position(pid); position != input_read) {
        input_read = position;
        last_progress = now;
      }
      if (now - last_progress >= *command.idle_timeout) {
        result.stalled = true;
        kill(command.timeout ? -pid : pid, SIGKILL);
        break;
      }
      wait_ms = wait_ms < 0 ? 1000 : std::min(wait_ms, 1000);
    }
    int ready = poll(fds.data(), fds.size(), wait_ms);
    if (command.on_tick) command.on_tick(pid);
    if (ready < 0 && errno == EINTR) continue;
    // No output yet: a tick, or a look at the input; only the deadline ends it here.
    if (ready == 0 && (!deadline || std::chrono::steady_clock::now() < deadline_at)) continue;
    if (ready == 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      std::string* text = open[i].second;
      if (got > 0) {
        last_progress = std::chrono::steady_clock::now();
        size_t before = text->size();
        text->append(buffer, static_cast<size_t>(got));
        const auto& on_line = text == &result.err ? command.on_error_line : command.on_output_line;
        if (on_line) {
          // The lines this read completed: from the start of the first line it touched.
          size_t start = text->rfind('\n', before == 0 ? 0 : before - 1);
          start = start == std::string::npos || before == 0 ? 0 : start + 1;
          for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            if (end >= before) on_line(text->substr(start, end - start));
        }
      } else if (got == 0 || errno != EINTR) {
        open.erase(open.begin() + static_cast<long>(i));
      }
    }
  }
  int wstatus = 0;
  while (true) {
    if ((deadline || command.on_tick) && !result.timed_out && !result.stalled) {
      // Nothing captured: wait for the end, a bounded while, or ticking.
      pid_t done = waitpid(pid, &wstatus, WNOHANG);
      if (done == pid) break;
      if (command.on_tick) command.on_tick(pid);
      if (deadline && std::chrono::steady_clock::now() >= deadline_at) {
        result.timed_out = true;
        kill(-pid, SIGKILL);
        continue;
      }
      usleep(command.on_tick ? 100000 : 10000);
      continue;
    }
    if (waitpid(pid, &wstatus, 0) == pid) break;
    if (errno != EINTR) fail("cannot wait for {}: {}", command.argv[0], strerror(errno));
  }
  if (WIFEXITED(wstatus)) result.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus) && !result.timed_out && !result.stalled) result.signal = WTERMSIG(wstatus);
  return result;
}

void fail_process(const std::string& what, const Result& result) {
  std::string said = result.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  auto last_line = said.rfind('\n');
  if (last_line != std::string::npos) said = said.substr(last_line + 1);
  throw ProcessFailure(
      fmt::format("{} failed ({}){}{}", printable(what), result.describe(), said.empty() ? "" : ": ", printable(said)),
      result);
}

std::string output_of(const Command& command) {
  Command captured = command;
  captured.out = Command::Output::capture;
  if (captured.err == Command::Output::inherit) captured.err = Command::Output::capture;
  Result result = run(captured);
  if (!result.ok()) fail_process(command.argv[0], result);
  return result.out;
}

}  // namespace rustload
