// A device reached over SSH. ssh always runs by an argument vector, never asks for a
// password or to trust a host key, and checks host keys whatever the user's ssh config
// says; its failures become one line that says what it is and what to do. What runs on
// the device is our own sh script, with every outside value quoted for that sh.
#pragma once

#include "process.h"
#include "scratch.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct SshTarget {
  std::string url;                  // ssh://[user@]host[:port], as given
  std::string user, host;           // host without brackets
  int port = 0;                     // 0: ssh's default
  std::string key, config, known_hosts;  // absolute paths, or empty: the user's own
  std::string label() const;        // root@127.0.0.1:2222
  std::string fix;                  // what to do for this device when its host key is unknown or changed
  std::string control_path;         // the socket of a connection this command shares, or empty: one each
};

// Parses ssh://[user@]host[:port]; fails in one line for anything else.
SshTarget parse_ssh_url(std::string_view url);

// `value` as one word of the device's sh.
std::string sh_quote(std::string_view value);

// The ssh command line that runs `remote` (a sh command line of ours) on the device.
std::vector<std::string> ssh_argv(const SshTarget& target, const std::string& remote, int connect_timeout = 10);

// How long, in seconds, a device may send nothing (nor take any of what is sent to it)
// before it is given up on: set_io_timeout's (--io-timeout), else RUSTLOAD_IO_TIMEOUT's,
// else 30. The connection's own time-out and ssh's keep-alives follow it.
int io_timeout();
void set_io_timeout(const std::string& value, const std::string& given_as);

// Runs `remote` there, its input from `input` (empty: none), its output captured. ssh's
// own failures (status 255), a device silent past io_timeout() (`doing` says what it was
// doing) and a Ctrl-C throw Failure with the reason in one line; the command's own status
// is in the result.
Result run_on_device(const SshTarget& target, const std::string& remote, const fs::path& input = {},
                     const std::string& doing = "answering a command");

// Runs `remote` there and writes its standard output to `file`, stopping at once (and
// failing) past `limit` bytes, or when the device sends nothing for io_timeout().
void fetch_from_device(const SshTarget& target, const std::string& remote, const fs::path& file, std::uint64_t limit,
                       const std::string& limit_name, const std::string& doing = "sending what it was asked for");

// Checks the key file before ssh sees it: there, a file, readable by the user alone.
void check_ssh_key(const std::string& key, const std::string& given_as);

// One SSH connection for all of a command's talk with a device: an ssh master of the
// command's own, its socket in a private folder, which every later ssh of `target` goes
// through; closed (and the folder removed) when this ends. A device that cannot be
// reached fails here, with exit status 3.
class SharedConnection {
 public:
  explicit SharedConnection(SshTarget& target);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

 private:
  SshTarget& target_;
  std::unique_ptr<ScratchDir> folder_;
  int master_pid_ = 0;
  std::unique_ptr<ChildOfThisRun> master_;  // ended with the run, when it is stopped
};

// Set by SIGINT while a device command runs.
bool interrupted();
// Installs the SIGINT handler that sets it (ssh, our child, gets the Ctrl-C itself).
void catch_interrupt();
// The same handler for SIGINT and SIGTERM: for a command that ends its children itself.
void catch_termination();

}  // namespace rustload

namespace rustload {

// How a file was put on the device.
struct PutResult {
  bool replaced = false;
  std::string how;   // "sha256 … checked there" or "size and bytes read back checked"
  std::string why;   // when not replaced: what went wrong; the earlier file stays
  std::string temporary;  // the temporary name it went to
};

// Sends `file` to the device's `target_path` in one connection, to a temporary name beside
// it (its folder made as needed); only when what arrived is the file (its sha256 there, or,
// without sha256sum, its size and its bytes read back) does it get mode 644 and is
// renamed over `target_path`, so that the path always holds a whole file.
// With `keep_previous`, the file it replaces stays beside it as TARGET.previous (a hard
// link, renamed into place), its sha256 in TARGET.previous.sha256; without, any such file
// goes, to spare the device's flash.
PutResult put_file_atomically(const SshTarget& target, const fs::path& file, const std::string& target_path,
                              bool keep_previous = false);

// The sha256 of a local file, in hex.
std::string sha256_of(const fs::path& file);

}  // namespace rustload

#include "device_record.h"

namespace rustload {

// How to reach a device read over SSH: its record's URL, key, config and pinned host key;
// RUSTLOAD_SSH_KEY (or SSH_KEY) and RUSTLOAD_SSH_CONFIG (or SSH_CONFIG), when set, take the
// place of its key and config for this run. Fails with the fix when it was not read over
// SSH, or its key cannot be used.
SshTarget device_target(const DeviceRecord& record);

}  // namespace rustload

namespace rustload {

// How a process group on the device was ended.
enum class Stopped { already_gone, by_sigterm, by_sigkill, still_there, not_checked };

// Ends the process group `group` on the device (a process alone when `whole_group` is
// false): SIGTERM, then SIGKILL when it is still there after `grace`; then checks that it
// is gone. Runs in a connection of its own, even after a Ctrl-C.
Stopped stop_on_device(const SshTarget& target, int group, bool whole_group, std::chrono::milliseconds grace);

}  // namespace rustload
