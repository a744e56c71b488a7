// An old device of glibc 2.N, made by the tool in the cache from the toolchain's own C
// library (old_device.h); at the toolchain's own glibc, the toolchain's sysroot itself.
// Its programs run under qemu-arm -cpu arm926; nothing is ever put on it: try and test
// place the library at its fixed path in their sandbox for each run.
#include "device.h"

#include "../old_device.h"
#include "../output.h"

namespace rustload {

namespace {

class OldDevice : public Device {
 public:
  OldDevice(Glibc glibc, std::string glibc_from) : glibc_(glibc), glibc_from_(std::move(glibc_from)) {}

  std::string kind() const override { return "old device"; }
  std::string name() const override { return "the old device of glibc " + glibc_.text(); }
  bool toolchain_own() const { return glibc_.minor == newest_glibc_minor(); }

  fs::path root() const override {
    if (toolchain_own()) return toolchain_sysroot;
    if (root_.empty()) root_ = fs::canonical(old_device(glibc_));  // made the first time it is asked for
    return root_;
  }
  Glibc glibc() const override { return glibc_; }
  // Our device_host, built for its glibc; at the toolchain's own, Debian's dash stands in
  // (it lives outside the root: try finds it with debian_hosts()).
  std::vector<std::string> hosts() const override {
    if (toolchain_own()) return {};
    return {"/hosts/device_host"};
  }
  std::string launcher_path() const override { return ""; }

  std::string cannot_run() const override { return ""; }
  Result run_program(const std::vector<std::string>& argv) const override { return run_emulated(root(), argv); }

  std::string cannot_put() const override {
    return fmt::format("{} lives in rustload's cache: nothing is put on it (try and test place the library at its "
                       "fixed path for each run); give a device read over SSH",
                       name());
  }
  PutResult put_file(const fs::path&, const std::string&, bool) const override { need_put(); return {}; }

  // Checked against the toolchain's libraries, judged by the glibc's number.
  check::Device checker_device() const override {
    std::string ignored;
    check::Device device =
        check::describe_device(std::nullopt, check::Version{2, static_cast<unsigned>(glibc_.minor)}, ignored);
    device.glibc_from = glibc_from_;
    return device;
  }

 private:
  Glibc glibc_;
  std::string glibc_from_;
  mutable fs::path root_;
};

}  // namespace

const DeviceKind old_device_kind{
    "old device",
    [](const DeviceChoice& choice, const DeviceRecord*) { return !choice.folder; },
    [](const DeviceChoice& choice, std::optional<DeviceRecord>) -> std::unique_ptr<Device> {
      return std::make_unique<OldDevice>(choice.glibc, choice.glibc_from);
    }};

}  // namespace rustload
