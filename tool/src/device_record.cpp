#include "device_record.h"

#include "cache.h"
#include "output.h"
#include "paths.h"
#include "rules.h"

#include <toml++/toml.h>

#include <sstream>

namespace rustload {

DeviceRecord read_device_record(const fs::path& dir) {
  std::string error;
  DeviceRecord record = check::read_device_record(dir.string(), error);
  if (!error.empty()) fail("{}", printable(error));
  return record;
}

void write_device_record(const fs::path& dir, const DeviceRecord& record) {
  auto list = [](const std::vector<std::string>& values) {
    toml::array array;
    for (const auto& value : values) array.push_back(value);
    return array;
  };
  toml::table table{
      {"name", record.name},
      {"source", record.source},
      {"glibc", record.glibc},
      {"glibcxx", record.glibcxx},
      {"layout", record.layout},
      {"libdirs", list(record.libdirs)},
      {"loader", record.loader},
      {"shell", record.shell},
      {"hosts", list(record.hosts)},
      {"flavour", record.flavour},
      {"armv5te_libc", record.armv5te_libc},
      {"launcher_path", record.launcher_path},
      {"libc", record.libc},
      {"libc_sha256", record.libc_sha256},
      {"loader_sha256", record.loader_sha256},
      {"os_release", record.os_release},
      {"os_release_sha256", record.os_release_sha256},
      {"ssh_url", record.ssh_url},
      {"ssh_key", record.ssh_key},
      {"ssh_config", record.ssh_config},
      {"ssh_known_hosts", record.ssh_known_hosts},
      {"kernel", record.kernel},
      {"cpu", record.cpu},
      {"cpuinfo_flags", record.cpuinfo_flags},
  };
  std::ostringstream text;
  text << "# The device " << record.name << ", as rustload device add read it.\n" << table << "\n";
  write_file_atomically(dir / "device.toml", text.str());
}

// A slash decides how the argument is taken: "./tablet" is a folder relative to the current
// directory, while "tablet" is looked up under devices_dir(), even if a folder of that name is in
// the current directory.
fs::path device_folder(std::string_view given) {
  if (given.find('/') != std::string_view::npos) {
    fs::path dir(given);
    if (!fs::exists(dir / "device.toml"))
      fail("{} is not a device folder: it has no device.toml (rustload device add NAME FROM makes one)", printable(given));
    return fs::absolute(dir);
  }
  // Only a bare name is checked, and before it becomes part of a path or is put into the message
  // below without printable().
  check_device_name(given, "the device ");
  fs::path dir = devices_dir() / std::string(given);
  if (!fs::exists(dir / "device.toml"))
    fail("there is no device {} (rustload device list shows them): read it with rustload device add {} "
         "FOLDER|TARBALL|ssh://[user@]host[:port]",
         given, given);
  return dir;
}

}  // namespace rustload
