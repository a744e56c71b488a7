/*
 * Reaches devices by running the ssh program and turning its exit status and error text into
 * messages a user can act on. ssh_argv builds the command lines to a device from an SshTarget;
 * commands, downloads, uploads, stops and the shared connection start from it. ssh's own failures
 * end in ssh_failed, except in stop_on_device, which reports them as an outcome. SharedConnection
 * starts a master ssh and puts its socket in the target, so that commands built from that target
 * afterwards go through it. The interrupt flag, the time-out and the set of devices that answered
 * are shared by the whole process.
 */
#include "ssh.h"

#include "output.h"
#include "paths.h"
#include "scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <regex>
#include <set>

// Handed to posix_spawn so that ssh keeps this process's environment, for example SSH_AUTH_SOCK,
// by which it finds the agent.
extern char** environ;

namespace rustload {

namespace {

// The type a signal handler may write. Nothing sets it back to 0, so after one Ctrl-C every later
// check in this process sees it.
volatile std::sig_atomic_t interrupt_seen = 0;
// 0 stands for not given. io_timeout() also stores the value of RUSTLOAD_IO_TIMEOUT here once it
// has read it.
int io_timeout_given = 0;  // --io-timeout, when given

// Only sets the flag, as little else is allowed in a signal handler; the loops and the calls to
// run() look at it afterwards.
void on_interrupt(int) { interrupt_seen = 1; }

// The last line of ssh's own errors that says something, without the banner lines.
std::string last_reason(const std::string& errors) {
  // Each useful line overwrites the one before, so the last one stays. Trailing '\r' and spaces go
  // before the test for an empty line, so that a line of only "\r" is passed over too.
  std::string reason, line;
  for (size_t start = 0; start < errors.size();) {
    size_t end = errors.find('\n', start);
    // A last line without '\n' ends at the end of the text; start then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = errors.size();
    line = errors.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '@' && line[0] != '*') reason = line;
    start = end + 1;
  }
  return reason;
}

bool says(const std::string& errors, const char* text) { return errors.find(text) != std::string::npos; }

// The devices (by label) that answered in this run.
std::set<std::string>& reached() {
  // The key is SshTarget::label(), so the same host with another user or port counts as another
  // device.
  static std::set<std::string> answered;
  return answered;
}

// ssh's own limit on the connection and its handshake: below the time-out of our reads, so
// that a peer that takes the connection and says nothing is named as that.
int connect_seconds(int given) { return std::min(given, std::max(1, io_timeout() - 1)); }

// The order of the tests matters: ssh often prints several of these texts at once, and the first
// match decides the message. Trouble with keys or host names goes through fail(); a device that is
// down or lost throws Failure with exit_unreachable. The interrupt comes first, because whatever
// an interrupted ssh printed is not the real reason.
[[noreturn]] void ssh_failed(const SshTarget& target, const std::string& errors) {
  const std::string who = target.label();
  const std::string reason = printable(last_reason(errors));
  if (interrupted()) fail("interrupted (Ctrl-C) while talking to {}", who);
  // Must stay ahead of the test for an unknown key: for a changed key ssh also prints "Host key
  // verification failed".
  if (says(errors, "REMOTE HOST IDENTIFICATION HAS CHANGED"))
    fail("the host key of {} has changed since it was pinned: someone may pass as the device; {}", who,
         target.fix.empty() ? "check the device, then remove its old key from known_hosts (ssh-keygen -R)" : target.fix);
  if (says(errors, "Host key verification failed") || says(errors, "No ED25519 host key is known") ||
      says(errors, "host key is not known") || says(errors, "No matching host key"))
    fail("the host key of {} is not known: {}", who,
         target.fix.empty() ? "check its fingerprint on the device, add it to known_hosts (or give --known-hosts FILE), "
                              "then try again"
                            : target.fix);
  // Ahead of "Permission denied", which ssh usually prints as well once it has ignored the key
  // file.
  if (says(errors, "UNPROTECTED PRIVATE KEY FILE") || says(errors, "bad permissions"))
    fail("ssh ignores the key {}: it is readable by others; chmod 600 it", printable(target.key));
  if (says(errors, "Permission denied")) {
    if (!target.key.empty()) {
      // A key with a passphrase is passed over in batch mode: say so, not "refused".
      Command probe_key;
      // ssh-keygen -y has to open the private key to print its public half, and -P keeps it from
      // prompting. Only the exit status counts, so both outputs are discarded.
      probe_key.argv = {"ssh-keygen", "-y", "-P", "", "-f", target.key};
      probe_key.out = probe_key.err = Command::Output::discard;
      Result probe = run(probe_key);
      if (!probe.ok())
        fail("{} was not tried: the key {} has a passphrase, which rustload cannot ask for; add it to ssh-agent "
             "(ssh-add), or use a key without one",
             who, printable(target.key));
    }
    fail("{} refused the key{}{}: {} (is its public key in the device's authorized_keys?)", who,
         target.key.empty() ? "" : " ", printable(target.key), reason);
  }
  // The device could not be reached, or was lost on the way: a status of its own, so that a
  // caller can try again later.
  auto unreachable = [&](const std::string& why) {
    throw Failure(exit_unreachable, fmt::format("cannot reach {}: {}", who, why));
  };
  // Reached, and then lost: not "cannot reach".
  if (says(errors, "not responding") || says(errors, "Timeout, server"))
    throw Failure(exit_unreachable,
                  fmt::format("{} stopped answering (ssh's keep-alives went unanswered for {} s): the connection is "
                              "given up; the device may be down, or its network gone",
                              who, io_timeout()));
  if (says(errors, "Connection reset") || says(errors, "Broken pipe") || says(errors, "closed by remote host") ||
      says(errors, "Connection closed by") || says(errors, "connection closed"))
    throw Failure(exit_unreachable, fmt::format("the connection to {} was cut half way: {}", who,
                                                reason.empty() ? "ssh said nothing more" : reason));
  if (says(errors, "banner exchange"))
    unreachable(fmt::format("it took the connection, then said nothing for {} s (is an SSH server there?)",
                            connect_seconds(10)));
  if (says(errors, "Connection refused"))
    unreachable("Connection refused: nothing listens on that port (is the device up? rustload emulator status tells "
                "for the emulated one)");
  if (says(errors, "timed out")) unreachable("the connection timed out: check the address and the network");
  if (says(errors, "No route to host") || says(errors, "Network is unreachable") || says(errors, "Connection reset"))
    unreachable(reason + ": check the device and the network");
  if (says(errors, "Could not resolve hostname"))
    fail("cannot reach {}: its host name is not known here", who);
  // A device this run reached before: the connection was lost, not never made.
  if (reached().count(who))
    throw Failure(exit_unreachable, fmt::format("the connection to {} was lost half way (it answered earlier in this "
                                                "run): {}",
                                                who, reason.empty() ? "ssh ended and said nothing" : reason));
  // Whatever no test above recognised: ssh's last useful line is shown as it is, with control of
  // the terminal left to printable().
  fail("cannot reach {}: {}", who, reason.empty() ? "ssh failed and said nothing" : reason);
}

}  // namespace

bool interrupted() { return interrupt_seen != 0; }

// The value set by set_io_timeout wins, then RUSTLOAD_IO_TIMEOUT, then 30 seconds; an empty
// variable counts as not set. The variable is checked by the same rule as the flag and then
// stored, so it is read only once.
int io_timeout() {
  if (io_timeout_given > 0) return io_timeout_given;
  if (const char* value = getenv("RUSTLOAD_IO_TIMEOUT"); value && *value) {
    set_io_timeout(value, "RUSTLOAD_IO_TIMEOUT=");
    return io_timeout_given;
  }
  return 30;
}

void set_io_timeout(const std::string& value, const std::string& given_as) {
  static const std::regex seconds("[0-9]{1,5}");
  // The pattern comes first, so std::stoi sees at most five digits and cannot throw. "1.5" and
  // "-5" fail the pattern; "0" and "90000" pass it and fail the range. The upper limit also keeps
  // the milliseconds given to poll() within an int: 86400 * 1000 = 86400000.
  if (!std::regex_match(value, seconds) || std::stoi(value) < 1 || std::stoi(value) > 86400)
    fail("{}{} is not a time-out: give whole seconds, from 1 to 86400", given_as, printable(value));
  io_timeout_given = std::stoi(value);
}

void catch_interrupt() {
  struct sigaction action {};
  // sa_flags stays 0, without SA_RESTART, so a blocked read or waitpid returns EINTR after a
  // signal and the loop around it can look at interrupted().
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// SIGTERM sets the same flag as Ctrl-C, so the code that checks interrupted() stops and cleans up
// in the same way for both.
void catch_termination() {
  catch_interrupt();
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
}

// An IPv6 address gets brackets so that its colons are not mixed up with the port's: user root,
// host fd00::7 and port 2222 give "root@[fd00::7]:2222". An empty user and a port of 0 are left
// out.
std::string SshTarget::label() const {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return (user.empty() ? "" : user + "@") + shown + (port ? ":" + std::to_string(port) : "");
}

SshTarget parse_ssh_url(std::string_view url) {
  static const std::regex form(
      "ssh://(([a-z_][a-z0-9_.-]{0,31})@)?(([A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?)|\\[([0-9A-Fa-f:.]+)\\])"
      "(:([0-9]{1,5}))?");
  std::string text(url);
  std::smatch match;
  if (!std::regex_match(text, match, form))
    fail("not an ssh://[user@]host[:port] URL: '{}' (a user of lower-case letters, digits, '_', '.', '-'; a host "
         "name or [address]; no path)",
         printable(url));
  SshTarget target;
  target.url = text;
  target.user = match[2];
  target.host = match[4].matched ? match[4].str() : match[6].str();
  if (match[8].matched) {
    // At most five digits reach this, so the conversion cannot overflow; 0 and values such as
    // 70000 are refused by the range.
    int port = std::stoi(match[8]);
    if (port < 1 || port > 65535) fail("the port of '{}' is not from 1 to 65535", printable(url));
    target.port = port;
  }
  return target;
}

// Within single quotes sh takes every character as it is, except the quote itself. That one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

void check_ssh_key(const std::string& key, const std::string& given_as) {
  struct stat st {};
  if (stat(key.c_str(), &st) != 0) fail("{}{}: {}", given_as, printable(key), strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("{}{} is not a key file (it is a folder or a device): give the private key file", given_as, printable(key));
  // Any permission bit for the group or others refuses the key: 0640 & 077 is 040, while 0600 &
  // 077 is 0.
  if (st.st_mode & 077)
    fail("{}{} is readable by others (mode {:04o}): ssh ignores such a key; chmod 600 {}", given_as, printable(key),
         st.st_mode & 07777, printable(key));
  if (access(key.c_str(), R_OK) != 0) fail("{}cannot read {}: {}", given_as, printable(key), strerror(errno));
}

std::vector<std::string> ssh_argv(const SshTarget& target, const std::string& remote, int connect_timeout) {
  std::vector<std::string> argv{"ssh"};
  if (!target.config.empty()) argv.insert(argv.end(), {"-F", target.config});
  // On the command line, these win over any config: never a prompt, host keys always checked.
  // A device that stops answering is given up on: ssh's keep-alives end a connection whose
  // peer is gone (three unanswered, one a third of the time-out apart).
  const int timeout = io_timeout();
  // With a time-out of 30 and a connect_timeout of 10, ssh gets ConnectTimeout=10 and
  // ServerAliveInterval=10. With a time-out of 5 they become 4 and 1. The std::max keeps a
  // time-out of 1 or 2 from giving an interval of 0, which would turn the keep-alives off.
  argv.insert(argv.end(), {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no",
                           "-o", "ConnectTimeout=" + std::to_string(connect_seconds(connect_timeout)),
                           "-o", "ServerAliveInterval=" + std::to_string(std::max(1, timeout / 3)),
                           "-o", "ServerAliveCountMax=3", "-o", "LogLevel=ERROR"});
  // With a known_hosts file of its own, only that file counts: the system-wide one is replaced by
  // /dev/null.
  if (!target.known_hosts.empty())
    argv.insert(argv.end(), {"-o", "UserKnownHostsFile=" + target.known_hosts, "-o", "GlobalKnownHostsFile=/dev/null"});
  // IdentitiesOnly keeps ssh from also offering the other keys an agent holds.
  if (!target.key.empty()) argv.insert(argv.end(), {"-i", target.key, "-o", "IdentitiesOnly=yes"});
  // Uses the master's socket but never becomes a master itself.
  if (!target.control_path.empty())
    argv.insert(argv.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + target.control_path});
  if (target.port) argv.insert(argv.end(), {"-p", std::to_string(target.port)});
  if (!target.user.empty()) argv.insert(argv.end(), {"-l", target.user});
  // "--" ends the options, so the host is never read as one. The remote command is a single
  // argument that the device's shell parses, so values in it need sh_quote. SharedConnection
  // relies on this tail of exactly "--", host, command.
  argv.insert(argv.end(), {"--", target.host, remote});
  return argv;
}

// A device that stops sending is one that could not be reached: exit status 3, try again later.
[[noreturn]] void given_up(const SshTarget& target, const std::string& doing) {
  throw Failure(exit_unreachable,
                fmt::format("{} sent nothing for {} s while {}: given up (is it still up? --io-timeout SECONDS or "
                            "RUSTLOAD_IO_TIMEOUT gives it longer)",
                            target.label(), io_timeout(), doing));
}

// Runs one command on the device and returns its result, with a non-zero status left for the
// caller to judge. It throws only when interrupted, when the device goes silent, or when ssh
// itself fails.
Result run_on_device(const SshTarget& target, const std::string& remote, const fs::path& input, const std::string& doing) {
  Command command;
  command.argv = ssh_argv(target, remote);
  command.stdin_file = input;
  command.err = Command::Output::capture;
  command.idle_timeout = std::chrono::seconds(io_timeout());
  Result result = run(command);
  if (interrupted()) fail("interrupted (Ctrl-C) while talking to {}", target.label());
  if (result.stalled) given_up(target, doing);
  // ssh exits with 255 for its own errors and otherwise passes on the remote command's status. Any
  // other status therefore proves that the device answered, even if the command failed. A remote
  // script should not end with 255 itself, as that would be taken for a lost connection.
  if (result.exit_code != 255 && !result.signal) reached().insert(target.label());
  if (result.exit_code == 255 || result.signal) ssh_failed(target, result.err);
  return result;
}

// Writes the command's output to the file as it arrives instead of holding it in memory, and stops
// once it passes the limit. After silence or too much output the file is removed before the
// failure is thrown.
void fetch_from_device(const SshTarget& target, const std::string& remote, const fs::path& file, std::uint64_t limit,
                       const std::string& limit_name, const std::string& doing) {
  std::vector<std::string> argv = ssh_argv(target, remote);
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of ssh; only the copies that dup2 makes as its
  // stdout and stderr stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("cannot make a pipe: {}", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  // These pointers go into the strings of argv, so argv must not change until ssh is started.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  auto ssh = find_program("ssh");
  if (!ssh) fail("ssh is not installed (make deps installs openssh-client)");
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, ssh->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must be closed, or the reads below would never see the end of the
  // output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) fail("cannot run ssh: {}", strerror(spawned));
  const ChildOfThisRun child(pid, false);
  // ssh's errors are small; read them after, from the pipe's buffer, or as they come.
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  std::string errors;
  // Returns at once when nothing waits, as the pipe is non-blocking here. Called after every
  // chunk, so that a talkative ssh does not fill the pipe and block.
  auto drain_errors = [&] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(err_pipe[0], buffer, sizeof buffer)) > 0) errors.append(buffer, static_cast<size_t>(got));
  };
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::uint64_t fetched = 0;
  bool too_much = false, stalled = false;
  char buffer[65536];
  while (true) {
    // Nothing for the time-out: the device stopped sending.
    pollfd ready{out_pipe[0], POLLIN, 0};
    // The time-out starts anew for each wait: it limits silence, not the whole transfer, so a slow
    // but steady device is never given up on.
    int polled = poll(&ready, 1, io_timeout() * 1000);
    if (polled == 0) {
      stalled = true;
      kill(pid, SIGKILL);
      break;
    }
    // A signal that is not an interrupt only repeats the wait.
    if (polled < 0 && errno == EINTR) {
      if (interrupted()) break;
      continue;
    }
    ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      if (interrupted()) break;
      continue;
    }
    if (got <= 0) break;
    fetched += static_cast<std::uint64_t>(got);
    // Checked before the write, so the file never holds more than the limit; exactly the limit is
    // still accepted. With a limit of 100000 and two chunks of 65536, the second makes 131072 and
    // is not written.
    if (fetched > limit) {
      too_much = true;
      kill(pid, SIGKILL);
      break;
    }
    out.write(buffer, got);
    drain_errors();
  }
  // Closed before the wait, so that an ssh still writing gets an error instead of blocking on a
  // full pipe while we wait for it.
  close(out_pipe[0]);
  out.close();
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Blocking again: ssh has ended, so this last read goes on to the end of its errors.
  fcntl(err_pipe[0], F_SETFL, 0);
  drain_errors();
  close(err_pipe[0]);
  // This and the limit come before the exit status, since ssh was killed here and its status would
  // only say so.
  if (stalled) {
    fs::remove(file);
    given_up(target, doing);
  }
  if (too_much) {
    fs::remove(file);
    fail("{} sent more than {} bytes, the limit of {}: nothing of it is kept (raise the limit if the device is that "
         "big)",
         target.label(), limit, limit_name);
  }
  if (interrupted()) fail("interrupted (Ctrl-C) while reading {}", target.label());
  // An ssh ended by a signal is treated like its own failure status, 255.
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255;
  if (status == 255) ssh_failed(target, errors);
  reached().insert(target.label());
  if (status != 0)
    fail("the command on {} failed (status {}): {}", target.label(), status, printable(last_reason(errors)));
}

SharedConnection::SharedConnection(SshTarget& target) : target_(target) {
  // In /tmp, as a socket's path must be short, whatever TMPDIR is; a scratch folder of this
  // run's (0700), removed when the run is stopped.
  folder_ = std::make_unique<ScratchDir>("ssh", "/tmp");
  const std::string folder = folder_->path().string();
  const std::string socket = folder + "/master";
  const std::string errors_file = folder + "/errors";
  // The last argument, the remote command, is removed, which leaves "--" and the host at the end.
  std::vector<std::string> argv = ssh_argv(target, "");
  argv.pop_back();  // no command: -N
  // Inserted two places before the end, ahead of "--", so that ssh reads them as options. The
  // target's control_path must still be empty here: ssh keeps the first value given for an option,
  // and ssh_argv would have put its own ControlMaster and ControlPath earlier.
  argv.insert(argv.end() - 2, {"-M", "-N", "-o", "ControlPath=" + socket, "-o", "ControlPersist=no"});
  auto ssh = find_program("ssh");
  if (!ssh) {
    fail("ssh is not installed (make deps installs openssh-client)");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A file rather than a pipe, so that nobody has to read it while the master lives; it is read
  // only if the start fails.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ssh->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fail("cannot run ssh: {}", strerror(spawned));
  }
  master_pid_ = pid;
  master_ = std::make_unique<ChildOfThisRun>(pid, false);
  // The master makes its socket once the device has let it in: ssh's ConnectTimeout bounds
  // the connection, and the time-out on silence the rest (a device that takes the
  // connection and then stalls before letting it in).
  const auto given_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(io_timeout());
  while (!fs::exists(socket)) {
    int wstatus = 0;
    const bool stalled = std::chrono::steady_clock::now() > given_up_at;
    // The wait ends without a socket in three ways: the master exited by itself, the user
    // interrupted, or the time-out passed. Otherwise the socket is looked for again every 10 ms.
    if (waitpid(pid, &wstatus, WNOHANG) == pid || interrupted() || stalled) {
      if (interrupted() || stalled) kill(pid, SIGKILL), waitpid(pid, &wstatus, 0);
      std::ifstream in(errors_file);
      const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (stalled) given_up(target, "letting the tool in");
      ssh_failed(target, errors);
    }
    usleep(10000);
  }
  // Set only once the socket exists, so no command is pointed at a master that is not ready.
  target_.control_path = socket;
}

SharedConnection::~SharedConnection() {
  // Cleared before the master is stopped, so that later commands connect on their own instead of
  // using a dying socket.
  target_.control_path.clear();
  // ssh may miss a SIGTERM that comes while it is busy; past a second, SIGKILL.
  kill(master_pid_, SIGTERM);
  int wstatus = 0;
  // 100 tries of 10 ms make the second. waitpid gives 0 while the master runs and its pid once it
  // has ended.
  for (int i = 0; i < 100 && waitpid(master_pid_, &wstatus, WNOHANG) == 0; ++i) usleep(10000);
  // If the loop already collected the master, this call returns -1 and no SIGKILL is sent to a pid
  // that may belong to another process by now.
  if (waitpid(master_pid_, &wstatus, WNOHANG) == 0) {
    kill(master_pid_, SIGKILL);
    while (waitpid(master_pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace rustload

namespace rustload {

std::string sha256_of(const fs::path& file) {
  Command sum;
  sum.argv = {"sha256sum", "--", file.string()};
  std::string out = output_of(sum);
  // sha256sum prints the sum, spaces and the file name; only what stands before the first space is
  // kept.
  return out.substr(0, out.find(' '));
}

namespace {

// The device's sh function that, with keep=1, keeps the file at $target as $target.previous
// (a hard link renamed into place: no copy on the flash) and its sha256 beside it, the
// record of an earlier one removed first (without sha256sum there, none is written, and
// rollback refuses the file); with keep=0, removes them.
const std::string set_previous_sh = R"sh(set_previous() {
  if [ "$keep" = 1 ] && [ -f "$target" ]; then
    ln -f "$target" "$tmp.previous" || return 1
    rm -f "$target.previous.sha256"
    if command -v sha256sum >/dev/null; then p=$(sha256sum "$target") && echo "${p%% *}" >"$tmp.previous.sha256" || return 1; fi
    mv -f "$tmp.previous" "$target.previous" || return 1
    [ ! -f "$tmp.previous.sha256" ] || mv -f "$tmp.previous.sha256" "$target.previous.sha256"
  elif [ "$keep" = 0 ]; then
    rm -f "$target.previous" "$target.previous.sha256"
  fi
}
)sh";

}  // namespace

// One ssh call carries the script as its command and the file as its input; the script answers
// with one short line that picks the branch below. An outcome the device reports comes back in
// put.why; a failed command or connection throws.
PutResult put_file_atomically(const SshTarget& target, const fs::path& file, const std::string& target_path,
                              bool keep_previous) {
  PutResult put;
  const std::string folder = fs::path(target_path).parent_path().string();
  const std::string base = fs::path(target_path).filename().string();
  // In the target's own folder, so that the final mv is a rename within one file system and
  // readers find either the old file or the new one. For /opt/app/lib.so it could be
  // /opt/app/.lib.so.deploy-4242-731. The script's clean-up pattern depends on this form, so
  // change both together.
  put.temporary = fmt::format("{}/.{}.deploy-{}-{}", folder, base, getpid(), std::random_device{}() % 100000);
  const std::string sha = sha256_of(file);
  const auto size = fs::file_size(file);
  // Quoted values only; the script is ours. Temporary files of earlier, interrupted runs go.
  const std::string script =
      fmt::format("folder={} tmp={} target={} want={} keep={}\n", sh_quote(folder), sh_quote(put.temporary),
                  sh_quote(target_path), sha, keep_previous ? 1 : 0) +
      set_previous_sh + R"sh([ ! -d "$target" ] || { echo "directory"; exit 0; }
mkdir -p "$folder" || exit 1
for old in "$folder/.${target##*/}.deploy-"*; do [ "$old" = "$tmp" ] || rm -f "$old"; done
cat >"$tmp" || { rm -f "$tmp"; exit 1; }
[ -f "$tmp" ] || { echo "vanished"; exit 0; }
if command -v sha256sum >/dev/null; then
  got=$(sha256sum "$tmp")
  if [ "${got%% *}" = "$want" ]; then chmod 644 "$tmp" && set_previous && mv -f "$tmp" "$target" && echo "replaced"
  else rm -f "$tmp"; echo "sha256 ${got%% *}"; fi
else
  echo "size $(wc -c <"$tmp")"
fi)sh";
  // The script's cat reads the file from standard input, so no command before it in the script may
  // read input.
  Result result = run_on_device(target, script, file, "receiving " + target_path);
  auto device_failed = [&](const Result& r) {
    std::string said = r.err;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (auto last = said.rfind('\n'); last != std::string::npos) said = said.substr(last + 1);
    fail("the command on {} failed ({}): {}", target.label(), r.describe(), printable(said));
  };
  // A failed mkdir, cat, chmod, set_previous or mv ends the script with a non-zero status and
  // comes here, with the last line of the device's errors as the reason.
  if (!result.ok()) device_failed(result);
  std::string answer = result.out;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  // Its status is ignored, as the upload has failed already; a lost connection still throws.
  auto remove_temporary = [&] { run_on_device(target, "rm -f " + sh_quote(put.temporary)); };
  if (answer == "replaced") {
    put.replaced = true;
    put.how = fmt::format("{} bytes sent to {}, sha256 {} checked there", size, fs::path(put.temporary).filename().string(), sha);
  } else if (answer == "directory") {
    put.why = fmt::format("{} on {} is a folder; nothing was replaced", target_path, target.label());
  } else if (answer == "vanished") {
    put.why = fmt::format("{} on {}: another deploy to that folder ran at the same time and removed this one's file; "
                          "the other's (or the earlier) file is there: deploy again",
                          target_path, target.label());
  } else if (answer.rfind("sha256 ", 0) == 0) {
    put.why = fmt::format("{} on {}: what arrived has sha256 {}, not {}: it was cut short on the way; the earlier file "
                          "stays",
                          target_path, target.label(), printable(answer.substr(7)), sha);
  } else if (answer.rfind("size ", 0) == 0) {
    std::string arrived = answer.substr(5);
    // Some versions of wc pad the number with spaces: "size    5120" becomes "5120" before it is
    // compared.
    arrived.erase(std::remove(arrived.begin(), arrived.end(), ' '), arrived.end());
    if (arrived != std::to_string(size)) {
      remove_temporary();
      put.why = fmt::format("{} on {}: {} bytes arrived, not {}; the earlier file stays", target_path, target.label(),
                            printable(arrived), size);
      return put;
    }
    // No sha256sum there: every byte read back, before the rename.
    Result back = run_on_device(target, "cat " + sh_quote(put.temporary));
    std::ifstream in(file, std::ios::binary);
    // Both the local file and the copy read back are held in memory for this comparison.
    std::string local((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!back.ok() || back.out != local) {
      remove_temporary();
      put.why = fmt::format("{} on {}: the bytes read back differ from {}; the earlier file stays", target_path,
                            target.label(), printable(file.string()));
      return put;
    }
    // The same last steps as in the script above, run only now that the bytes match. set_previous
    // reads tmp, target and keep, so all three are set before it.
    Result moved = run_on_device(
        target, fmt::format("tmp={0} target={1} keep={2}\n", sh_quote(put.temporary), sh_quote(target_path), keep_previous ? 1 : 0) +
                    set_previous_sh +
                    "chmod 644 \"$tmp\" && set_previous && mv -f \"$tmp\" \"$target\"");
    if (!moved.ok()) device_failed(moved);
    put.replaced = true;
    put.how = fmt::format("{} bytes sent to {}, size and bytes read back checked", size, fs::path(put.temporary).filename().string());
  } else {
    put.why = fmt::format("{} on {}: the device answered '{}'; the earlier file stays", target_path, target.label(), printable(answer));
  }
  return put;
}

}  // namespace rustload

namespace rustload {

// Turns a stored device record into a target ready for ssh_argv; a record without an SSH URL is
// refused.
SshTarget device_target(const DeviceRecord& record) {
  if (record.ssh_url.empty())
    fail("the device {} was not read over SSH (it came from {}): read it with rustload device add {} "
         "ssh://[user@]host[:port]",
         record.name, printable(record.source), record.name);
  SshTarget target = parse_ssh_url(record.ssh_url);
  // Tries the RUSTLOAD_ name, then the older one, then what the record holds; an empty variable
  // counts as not set.
  auto setting = [](const char* name, const char* old_name, const std::string& recorded) {
    for (const char* variable : {name, old_name})
      if (const char* value = getenv(variable); value && *value) return std::string(value);
    return recorded;
  };
  target.key = setting("RUSTLOAD_SSH_KEY", "SSH_KEY", record.ssh_key);
  target.config = setting("RUSTLOAD_SSH_CONFIG", "SSH_CONFIG", record.ssh_config);
  target.known_hosts = record.ssh_known_hosts;
  // An emulated device's host key is pinned in its state folder (data/emulator or data/emulators/NAME).
  const fs::path pinned_in = fs::path(record.ssh_known_hosts).parent_path();
  // The advice in fix is what ssh_failed shows when the host key is unknown or has changed, so it
  // depends on how this device got its key.
  if (record.name == "emulator")
    target.fix = "the emulated device's host key is kept in rustload's data folder: rustload emulator stop, then "
                 "rustload emulator start, registers it again";
  else if (!record.ssh_known_hosts.empty() && pinned_in == data_dir() / "emulators" / record.name)
    target.fix = fmt::format("the emulated device's host key is kept in rustload's data folder: rustload emulator stop "
                             "--name {0}, then rustload emulator start --name {0}, registers it again",
                             record.name);
  else
    target.fix = fmt::format("check the device's host key (on the device: ssh-keygen -l -f its host key), fix "
                             "known_hosts, then read it again: rustload device add {} {}",
                             record.name, record.ssh_url);
  // Checked before any connection, so that the message names the file and the device instead of
  // leaving ssh to pass over the key.
  if (!target.key.empty()) check_ssh_key(target.key, fmt::format("the device {}'s key ", record.name));
  if (!target.config.empty() && access(target.config.c_str(), R_OK) != 0)
    fail("the device {}: cannot read its ssh config {}", record.name, printable(target.config));
  return target;
}

}  // namespace rustload

namespace rustload {

Stopped stop_on_device(const SshTarget& target, int group, bool whole_group, std::chrono::milliseconds grace) {
  // kill takes a negative number as a process group: 812 with whole_group gives "-812", which
  // signals the whole group; without it, only process 812.
  const std::string who = whole_group ? fmt::format("-{}", group) : std::to_string(group);
  // A grace of 2500 ms gives 25 waits of a tenth of a second; 50 ms would give 0 and is raised to
  // 1.
  const long tenths = std::max<long>(1, static_cast<long>(grace.count() / 100));
  // kill -0 tells whether any process of the group is left; each wait is in tenths of a second.
  const std::string script = fmt::format(
      "g={0}; kill -0 $g 2>/dev/null || {{ echo already_gone; exit 0; }}\n"
      "kill -TERM $g 2>/dev/null; i=0\n"
      "while kill -0 $g 2>/dev/null && [ $i -lt {1} ]; do sleep 0.1; i=$((i + 1)); done\n"
      "kill -0 $g 2>/dev/null || {{ echo by_sigterm; exit 0; }}\n"
      "kill -KILL $g 2>/dev/null; i=0\n"
      "while kill -0 $g 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done\n"
      "kill -0 $g 2>/dev/null && echo still_there || echo by_sigkill",
      who, tenths);
  Command command;
  // Run directly rather than through run_on_device, which throws after an interrupt or a lost
  // connection. The stop must still go out after a Ctrl-C, and a failure must come back as
  // not_checked.
  command.argv = ssh_argv(target, script);
  command.err = Command::Output::capture;
  command.own_group = true;  // a second Ctrl-C at the terminal does not cut it short
  // The 30 s on top of the grace leave room for connecting and for the script's wait of up to 2 s
  // after SIGKILL.
  command.timeout = grace + std::chrono::seconds(30);
  const Result result = run(command);
  std::string said = result.out.substr(0, result.out.find('\n'));
  if (said == "already_gone") return Stopped::already_gone;
  if (said == "by_sigterm") return Stopped::by_sigterm;
  if (said == "by_sigkill") return Stopped::by_sigkill;
  if (said == "still_there") return Stopped::still_there;
  // No known answer, for example because ssh failed or ran out of time: whether the process still
  // runs is unknown.
  return Stopped::not_checked;
}

}  // namespace rustload
