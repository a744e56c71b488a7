#include "device.h"

#include "../cache.h"

#include "../output.h"
#include "../sandbox.h"

namespace rustload {

// The kinds, the first that fits a choice making its device: the emulator before any other
// device read over SSH, a folder's before the old devices, which take every other choice.
static const DeviceKind* const device_kinds[] = {&emulator_device_kind, &ssh_device_kind, &folder_device_kind,
                                                 &old_device_kind};

void Device::need_run() const {
  if (const std::string why = cannot_run(); !why.empty()) fail("{}", why);
}

void Device::refuse_changed() const { fail("the device {} changed since it was read", printable(name())); }

void Device::need_put() const {
  if (const std::string why = cannot_put(); !why.empty()) fail("{}", why);
}

std::unique_ptr<Device> make_device(const DeviceChoice& choice) {
  std::optional<DeviceRecord> record;
  if (choice.folder) {
    use_device_folder(*choice.folder);  // whole for this run: not removed or replaced under it
    record = read_device_record(*choice.folder);
  }
  for (const DeviceKind* kind : device_kinds)
    if (kind->fits(choice, record ? &*record : nullptr)) return kind->make(choice, std::move(record));
  fail("no kind of device fits {}", choice.folder ? printable(choice.folder->string()) : choice.glibc.text());
}

check::Device checker_device_of(const fs::path& folder, const DeviceRecord& record, Glibc glibc) {
  check::Device device;
  device.sysroot = (folder / "root").string();
  device.folder = folder.string();
  device.glibc = check::Version{2, static_cast<unsigned>(glibc.minor)};
  device.glibc_from = (folder / "device.toml").string();
  for (const std::string& dir : record.libdirs)
    if (!dir.empty() && dir[0] == '/') device.device_library_dirs.push_back(dir);
  return device;
}

Result run_emulated(const fs::path& root, const std::vector<std::string>& argv) {
  check_sandbox_works();
  std::vector<std::string> command{"qemu-arm", "-cpu", "arm926", "-L", root.string()};
  for (size_t index = 0; index < argv.size(); ++index)
    command.push_back(index == 0 ? (root / fs::path(argv[0]).relative_path()).string() : argv[index]);
  Sandbox box{.shared = {root}};
  return run({.argv = sandboxed(box, command), .out = Command::Output::capture, .err = Command::Output::capture});
}

}  // namespace rustload
