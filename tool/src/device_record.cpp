#include "device_record.h"

#include "cache.h"
#include "output.h"
#include "paths.h"
#include "rules.h"

#include <toml++/toml.h>

#include <sstream>

namespace rustload {

namespace {

std::string string_of(const toml::table& table, std::string_view key, const fs::path& file) {
  const toml::node* node = table.get(key);
  if (!node) return "";
  if (!node->is_string()) fail("{}: {} is not a string", printable(file.string()), key);
  return **node->as_string();
}

std::vector<std::string> strings_of(const toml::table& table, std::string_view key, const fs::path& file) {
  std::vector<std::string> values;
  const toml::node* node = table.get(key);
  if (!node) return values;
  const toml::array* array = node->as_array();
  if (!array) fail("{}: {} is not a list", printable(file.string()), key);
  for (const toml::node& item : *array) {
    if (!item.is_string()) fail("{}: {} holds something that is not a string", printable(file.string()), key);
    values.push_back(**item.as_string());
  }
  return values;
}

}  // namespace

DeviceRecord read_device_record(const fs::path& dir) {
  const fs::path file = dir / "device.toml";
  if (!fs::exists(file))
    fail("{} is not a device folder: it has no device.toml (rustload device add NAME FROM makes one)",
         printable(dir.string()));
  toml::table table;
  try {
    table = toml::parse_file(file.string());
  } catch (const toml::parse_error& error) {
    // A key given twice is a parse error too.
    fail("{} cannot be read: {} (line {}); read the device again with rustload device add",
         printable(file.string()), printable(error.description()), error.source().begin.line);
  }
  DeviceRecord record;
  record.name = string_of(table, "name", file);
  record.source = string_of(table, "source", file);
  record.glibc = string_of(table, "glibc", file);
  record.glibcxx = string_of(table, "glibcxx", file);
  record.layout = string_of(table, "layout", file);
  record.libdirs = strings_of(table, "libdirs", file);
  record.loader = string_of(table, "loader", file);
  record.shell = string_of(table, "shell", file);
  record.hosts = strings_of(table, "hosts", file);
  record.flavour = string_of(table, "flavour", file);
  record.armv5te_libc = table["armv5te_libc"].value_or(true);
  record.launcher_path = string_of(table, "launcher_path", file);
  record.libc = string_of(table, "libc", file);
  record.libc_sha256 = string_of(table, "libc_sha256", file);
  record.loader_sha256 = string_of(table, "loader_sha256", file);
  record.os_release = string_of(table, "os_release", file);
  record.os_release_sha256 = string_of(table, "os_release_sha256", file);
  record.ssh_url = string_of(table, "ssh_url", file);
  record.ssh_key = string_of(table, "ssh_key", file);
  record.ssh_config = string_of(table, "ssh_config", file);
  record.ssh_known_hosts = string_of(table, "ssh_known_hosts", file);
  record.kernel = string_of(table, "kernel", file);
  record.cpu = string_of(table, "cpu", file);
  record.cpuinfo_flags = string_of(table, "cpuinfo_flags", file);
  record.skipped_special_files = table["skipped_special_files"].value_or(0LL);
  record.skipped_odd_names = table["skipped_odd_names"].value_or(0LL);
  if (record.glibc.empty()) fail("{} gives no glibc: read the device again with rustload device add", printable(file.string()));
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
      {"skipped_special_files", record.skipped_special_files},
      {"skipped_odd_names", record.skipped_odd_names},
  };
  std::ostringstream text;
  text << "# The device " << record.name << ", as rustload device add read it.\n" << table << "\n";
  write_file_atomically(dir / "device.toml", text.str());
}

fs::path device_folder(std::string_view given) {
  if (given.find('/') != std::string_view::npos) {
    fs::path dir(given);
    if (!fs::exists(dir / "device.toml"))
      fail("{} is not a device folder: it has no device.toml (rustload device add NAME FROM makes one)", printable(given));
    return fs::absolute(dir);
  }
  check_device_name(given, "the device ");
  fs::path dir = devices_dir() / std::string(given);
  if (!fs::exists(dir / "device.toml"))
    fail("there is no device {} (rustload device list shows them): read it with rustload device add {} "
         "FOLDER|TARBALL|ssh://[user@]host[:port]",
         given, given);
  return dir;
}

}  // namespace rustload
