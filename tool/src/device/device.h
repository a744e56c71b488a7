// The device a command works for, one model for every kind: an old device of glibc N that
// the tool makes, a device read from a folder or a tarball, a device read over SSH, the
// emulated device (rustload emulator). Each kind says, in its own file, its root (the
// sysroot on this machine), its glibc, its hosts, where its launcher goes, how to run a
// program there and how to put a file there; kinds that cannot do one say so in one line.
// Every command takes its device from make_device, fed by the resolved settings.
#pragma once

#include "../device_record.h"
#include "../process.h"
#include "../rules.h"
#include "../ssh.h"

#include <device.h>  // the checker's picture of a device

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

// What the settings say the device is: a device folder (by name or path), or, with none,
// an old device of `glibc`.
struct DeviceChoice {
  std::optional<fs::path> folder;
  Glibc glibc = default_glibc;
  std::string glibc_from = "the default";  // how the glibc was given: "--glibc", "RUSTLOAD_GLIBC", ...
};

class Device {
 public:
  virtual ~Device() = default;

  // "old device", "folder", "ssh", "emulator": the kind, as `device show` and messages say it.
  virtual std::string kind() const = 0;
  // How messages name it: "lab", "the old device of glibc 2.23".
  virtual std::string name() const = 0;

  // Its root on this machine: qemu-arm's -L, the checker's and the linker's sysroot.
  virtual fs::path root() const = 0;
  virtual Glibc glibc() const = 0;
  // Dynamic programs that reach main with the launcher, as paths on the device.
  virtual std::vector<std::string> hosts() const = 0;
  // Where its hosts find the launcher, a path on the device; empty when each run places
  // the launcher itself (the emulated ones).
  virtual std::string launcher_path() const = 0;

  // Why a program cannot be run there, in one line; empty when it can.
  virtual std::string cannot_run() const = 0;
  // Runs `argv` (a program on the device and its arguments) there, its output captured.
  virtual Result run_program(const std::vector<std::string>& argv) const = 0;

  // Why no file can be put there, in one line; empty when one can.
  virtual std::string cannot_put() const = 0;
  // Puts `file` at `device_path` there, whole or not at all; `keep_previous`: the file it
  // replaces is kept beside it, as DEVICE_PATH.previous.
  virtual PutResult put_file(const fs::path& file, const std::string& device_path, bool keep_previous = false) const = 0;

  // The device as the checker sees it.
  virtual check::Device checker_device() const = 0;

  // For the kinds read with rustload device add: their folder and record.
  virtual const DeviceRecord* record() const { return nullptr; }
  virtual std::optional<fs::path> folder() const { return std::nullopt; }
  // For the kinds reached over SSH: how.
  virtual const SshTarget* ssh() const { return nullptr; }
  // For the kinds reached over SSH: one connection that all of this device's later talk goes
  // through until it is released (nullptr for the others).
  virtual std::unique_ptr<SharedConnection> share_connection() const { return nullptr; }
  // For the kinds reached over SSH: a command of the device's sh that, when its C library,
  // loader or os-release is no longer what was read (a device reflashed since), writes
  // `mark` on standard error and ends the script with status 0; empty for the others.
  virtual std::string unchanged_guard(const std::string& /*mark*/) const { return ""; }
  // The Failure (exit 2) that says how the device changed since it was read, and the fix.
  [[noreturn]] virtual void refuse_changed() const;

  // A program on the device, as a path on this machine (in its root).
  fs::path on_host(const std::string& device_path) const { return root() / fs::path(device_path).relative_path(); }
  // Throws Failure (exit 2) with cannot_run() / cannot_put() when the device cannot.
  void need_run() const;
  void need_put() const;
};

// One kind of device: whether a choice is of this kind, and how to make it.
struct DeviceKind {
  const char* name;
  bool (*fits)(const DeviceChoice& choice, const DeviceRecord* record);
  std::unique_ptr<Device> (*make)(const DeviceChoice& choice, std::optional<DeviceRecord> record);
};

// The kinds, each defined in the file of its own under device/.
extern const DeviceKind old_device_kind, folder_device_kind, ssh_device_kind, emulator_device_kind;

// The device the choice names, of the first kind that fits it. A device folder's record is
// read (and its glibc checked by the one rule) here.
std::unique_ptr<Device> make_device(const DeviceChoice& choice);

// The checker's picture of a device read with device add, from its folder and record.
check::Device checker_device_of(const fs::path& folder, const DeviceRecord& record, Glibc glibc);

// Running a program under the emulated ARM926 with `root` as its sysroot, in the sandbox.
Result run_emulated(const fs::path& root, const std::vector<std::string>& argv);

}  // namespace rustload
