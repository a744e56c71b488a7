// The emulated device of rustload emulator: a device read over SSH like any other, on
// 127.0.0.1, with its own key and pinned host key in rustload's data folder, registered
// by each start as the device `emulator` (or the NAME of emulator start --name NAME). Its CPU is a Cortex-A15, not the ARM926.
#include "ssh_device.h"

#include "../paths.h"

namespace rustload {

namespace {

class EmulatorDevice : public SshDevice {
 public:
  using SshDevice::SshDevice;
  std::string kind() const override { return "emulator"; }
};

// The default one keeps its state in data/emulator, one started with --name NAME in
// data/emulators/NAME; each registers itself under its own name, with its key there.
bool is_an_emulator(const DeviceRecord& record) {
  const fs::path state = record.name == "emulator" ? data_dir() / "emulator" : data_dir() / "emulators" / record.name;
  return !record.ssh_url.empty() && fs::path(record.ssh_key).parent_path() == state;
}

}  // namespace

const DeviceKind emulator_device_kind{
    "emulator",
    [](const DeviceChoice& choice, const DeviceRecord* record) { return choice.folder && record && is_an_emulator(*record); },
    [](const DeviceChoice& choice, std::optional<DeviceRecord> record) -> std::unique_ptr<Device> {
      return std::make_unique<EmulatorDevice>(*choice.folder, std::move(*record));
    }};

}  // namespace rustload
