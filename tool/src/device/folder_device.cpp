// A device read from a folder or a tarball: a copy of its root, run under qemu-arm -cpu
// arm926 when its C library is built for the ARM926; no file can be put on it, as it is a
// copy (deploy needs the device itself, read over SSH).
#include "folder_device.h"

#include "../output.h"

namespace rustload {

namespace {

// The record's glibc, by the one rule for a glibc, named as the record gives it.
Glibc recorded_glibc(const fs::path& folder, const DeviceRecord& record) {
  try {
    return parse_glibc(record.glibc, "glibc = ");
  } catch (const Failure&) {
    fail("{}: glibc = \"{}\" is not a glibc this device can have (2.{} to 2.{}): read the device again with rustload "
         "device add {} {}",
         printable((folder / "device.toml").string()), printable(record.glibc), oldest_glibc_minor,
         newest_glibc_minor(), printable(record.name), printable(record.source));
  }
}

class FolderDevice : public RecordedDevice {
 public:
  using RecordedDevice::RecordedDevice;
  std::string kind() const override { return "folder"; }

  std::string cannot_run() const override {
    if (!record_.armv5te_libc)
      return fmt::format("the device {}'s C library is built for {}, which the emulated ARM926 (ARMv5TE) cannot run",
                         printable(record_.name), printable(record_.flavour));
    return "";
  }
  Result run_program(const std::vector<std::string>& argv) const override {
    need_run();
    return run_emulated(root(), argv);
  }

  std::string cannot_put() const override {
    return fmt::format("the device {} was not read over SSH (it came from {}): read it with rustload device add {} "
                       "ssh://[user@]host[:port]",
                       printable(record_.name), printable(record_.source), printable(record_.name));
  }
  PutResult put_file(const fs::path&, const std::string&, bool) const override { need_put(); return {}; }
};

}  // namespace

RecordedDevice::RecordedDevice(fs::path folder, DeviceRecord record)
    : folder_(std::move(folder)), record_(std::move(record)), glibc_(recorded_glibc(folder_, record_)) {}

const DeviceKind folder_device_kind{
    "folder",
    [](const DeviceChoice& choice, const DeviceRecord* record) { return choice.folder && record && record->ssh_url.empty(); },
    [](const DeviceChoice& choice, std::optional<DeviceRecord> record) -> std::unique_ptr<Device> {
      return std::make_unique<FolderDevice>(*choice.folder, std::move(*record));
    }};

}  // namespace rustload
