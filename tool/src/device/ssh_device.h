// A device read over SSH: its copy of the root for building and checking, the device
// itself for running programs and putting files, reached as its record says (ssh.h).
#pragma once

#include "folder_device.h"

namespace rustload {

class SshDevice : public RecordedDevice {
 public:
  using RecordedDevice::RecordedDevice;
  std::string kind() const override { return "ssh"; }

  std::string cannot_run() const override { return ""; }
  Result run_program(const std::vector<std::string>& argv) const override;
  std::string cannot_put() const override { return ""; }
  PutResult put_file(const fs::path& file, const std::string& device_path, bool keep_previous) const override;
  // Made the first time it is asked for: its key is checked then.
  const SshTarget* ssh() const override;
  std::unique_ptr<SharedConnection> share_connection() const override;
  std::string unchanged_guard(const std::string& mark) const override;
  [[noreturn]] void refuse_changed() const override;

 private:
  mutable std::optional<SshTarget> target_;
};

}  // namespace rustload
