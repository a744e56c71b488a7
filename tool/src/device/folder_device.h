// A device read with rustload device add, from a folder, a tarball or over SSH: its copy of
// the device's root and its record (device_record.h). The kinds read over SSH build on it.
#pragma once

#include "device.h"

namespace rustload {

class RecordedDevice : public Device {
 public:
  RecordedDevice(fs::path folder, DeviceRecord record);

  std::string name() const override { return record_.name; }
  fs::path root() const override { return folder_ / "root"; }
  Glibc glibc() const override { return glibc_; }
  std::vector<std::string> hosts() const override { return record_.hosts; }
  std::string launcher_path() const override { return record_.launcher_path; }
  check::Device checker_device() const override { return checker_device_of(folder_, record_, glibc_); }
  const DeviceRecord* record() const override { return &record_; }
  std::optional<fs::path> folder() const override { return folder_; }

 protected:
  fs::path folder_;
  DeviceRecord record_;
  Glibc glibc_;
};

}  // namespace rustload
