// rustload device add NAME FROM, device list, device show NAME, device remove NAME: the
// devices read from a folder, a tarball or over SSH, kept per user.
#include "../cache.h"
#include "../commands.h"
#include "../device_read.h"
#include "../device_record.h"
#include "../output.h"
#include "../paths.h"
#include "../rules.h"
#include "../ssh.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

namespace rustload {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// for empty and treat the two alike.
std::string from_env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// A file the user gave, as an absolute path.
std::string absolute_file(const std::string& given, const std::string& given_as) {
  // Empty means the option was not given, and it stays empty. Without this return the existence
  // check would refuse each add that names no such file.
  if (given.empty()) return "";
  std::error_code failed;
  // With an error_code, exists returns false instead of throwing when the path cannot be examined,
  // so that case too ends in this message.
  if (!fs::exists(given, failed)) fail("{}{}: no such file", given_as, printable(given));
  // Normalizing works on the text alone: keys/../id given in /work becomes /work/id, and symbolic
  // links are not resolved.
  return fs::absolute(given).lexically_normal().string();
}

// Each field holds the text as typed, and an empty one means the option was not given. Sizes and
// the timeout are parsed only once the command runs.
struct AddOptions {
  std::string name, from, max_fetch, max_unpacked, max_file, ssh_key, ssh_config, known_hosts, io_timeout;
};

ReadLimits limits_of(const AddOptions& options) {
  ReadLimits limits;
  // The flag wins over the variable, and with neither the limit keeps the value ReadLimits starts
  // with. With --max-file 1M and RUSTLOAD_MAX_FILE=2M the limit comes from 1M and the variable is
  // not even parsed. The name handed to parse_size ends as the user would write it, in a space for
  // a flag and in = for a variable.
  auto pick = [](const std::string& flag, const char* flag_name, const char* variable, std::uint64_t& limit) {
    if (!flag.empty())
      limit = parse_size(flag, std::string(flag_name) + " ");
    else if (!from_env(variable).empty())
      limit = parse_size(from_env(variable), std::string(variable) + "=");
  };
  pick(options.max_fetch, "--max-fetch", "RUSTLOAD_MAX_FETCH", limits.fetched);
  pick(options.max_unpacked, "--max-unpacked", "RUSTLOAD_MAX_UNPACKED", limits.unpacked);
  pick(options.max_file, "--max-file", "RUSTLOAD_MAX_FILE", limits.file);
  return limits;
}

// The first one that is not empty wins: the flag, the variable, then its older name. Setting
// RUSTLOAD_SSH_KEY to nothing therefore does not switch off SSH_KEY, which is then used.
std::string first_of(const std::string& flag, const char* variable, const char* old_variable) {
  if (!flag.empty()) return flag;
  if (!from_env(variable).empty()) return from_env(variable);
  return from_env(old_variable);
}

void add_add(CLI::App* device) {
  // The command line is parsed after this function has returned, and the parser writes into these
  // fields by reference. They live on the heap, and the callback's copy of the pointer keeps them
  // alive until it runs.
  auto options = std::make_shared<AddOptions>();
  CLI::App* sub = device->add_subcommand(
      "add", "Reads a device: its loader, libraries and a few programs, from a folder holding its root, a tarball of "
             "one, or the device itself over SSH. Its summary goes to standard output.");
  sub->add_option("NAME", options->name, "the device's name: letters, digits, '.', '_' and '-'")->required();
  sub->add_option("FROM", options->from, "FOLDER, TARBALL or ssh://[user@]host[:port]")->required();
  sub->add_option("--max-fetch", options->max_fetch,
                  "the most bytes read from a device over SSH (default 1G; also RUSTLOAD_MAX_FETCH)");
  sub->add_option("--max-unpacked", options->max_unpacked,
                  "the most bytes a tarball may unpack to (default 8G; also RUSTLOAD_MAX_UNPACKED)");
  sub->add_option("--max-file", options->max_file,
                  "the most bytes of any one file (default 512M; also RUSTLOAD_MAX_FILE)");
  sub->add_option("--ssh-key", options->ssh_key, "over SSH: the private key to use alone (also RUSTLOAD_SSH_KEY, SSH_KEY)");
  sub->add_option("--ssh-config", options->ssh_config, "over SSH: an ssh config read instead of the user's (also RUSTLOAD_SSH_CONFIG, SSH_CONFIG)");
  sub->add_option("--known-hosts", options->known_hosts, "over SSH: the known_hosts file that pins the device's host key");
  sub->add_option("--io-timeout", options->io_timeout,
                  "over SSH: the seconds a device may send nothing before it is given up on (default 30; also "
                  "RUSTLOAD_IO_TIMEOUT)");
  on_run(sub, [options] {
    check_device_name(options->name, "the device's name ");
    // This comes before the io_timeout call below, so the flag's value is already set when the
    // timeout is first asked for here.
    if (!options->io_timeout.empty()) set_io_timeout(options->io_timeout, "--io-timeout ");
    if (options->from.rfind("ssh://", 0) == 0) io_timeout();  // RUSTLOAD_IO_TIMEOUT checked before anything is made
    ReadRequest request;
    request.name = options->name;
    request.from = options->from;
    request.limits = limits_of(*options);
    // These files are looked up whatever FROM is: a key path that does not exist stops the add of
    // a folder or tarball too.
    request.ssh_key = absolute_file(first_of(options->ssh_key, "RUSTLOAD_SSH_KEY", "SSH_KEY"), "the SSH key ");
    request.ssh_config = absolute_file(first_of(options->ssh_config, "RUSTLOAD_SSH_CONFIG", "SSH_CONFIG"), "the ssh config ");
    request.ssh_known_hosts = absolute_file(options->known_hosts, "--known-hosts ");
    add_device(request);
    return exit_ok;
  });
}

// A device's record as a program reads it.
nlohmann::json record_json(const fs::path& dir, const DeviceRecord& record) {
  // The name is that of the folder, not a field of the record. The reason tells this message from
  // the device-list one that ends a listing.
  return {{"reason", "device"},
          {"name", dir.filename().string()},
          {"folder", dir.string()},
          {"source", record.source},
          {"glibc", record.glibc},
          {"glibcxx", record.glibcxx},
          {"launcher_path", record.launcher_path},
          {"hosts", record.hosts},
          {"ssh_url", record.ssh_url},
          {"ssh_key", record.ssh_key},
          {"ssh_config", record.ssh_config},
          {"ssh_known_hosts", record.ssh_known_hosts},
          {"kernel", record.kernel},
          {"cpu", record.cpu}};
}

void add_list(CLI::App* device) {
  CLI::App* sub = device->add_subcommand("list", "Lists the devices read with rustload device add: name, glibc, source.");
  auto format = std::make_shared<MessageFormat>(MessageFormat::human);
  add_message_format_option(sub, *format);
  on_run(sub, [format] {
    remove_leftovers();
    std::vector<fs::path> dirs;
    // Lock files such as .NAME.lock lie in the same folder, so an entry counts as a device only if
    // it is a directory, has a valid device name and holds a device.toml.
    for (const auto& entry : fs::directory_iterator(devices_dir()))
      if (entry.is_directory() && is_device_name(entry.path().filename().string()) &&
          fs::exists(entry.path() / "device.toml"))
        dirs.push_back(entry.path());
    // A directory iterator gives no particular order; sorting keeps the listing the same from one
    // run to the next.
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
      // The try is inside the loop so that a Failure over one device becomes a warning and the
      // rest are still listed.
      try {
        DeviceRecord record = read_device_record(dir);
        if (*format == MessageFormat::json)
          json_message(record_json(dir, record));
        else
          fmt::print("{}\tglibc {}\t{}\n", dir.filename().string(), printable(record.glibc), printable(record.source));
      } catch (const Failure& failure) {
        warning(failure.what());
      }
    }
    if (dirs.empty()) note("no devices yet: rustload device add NAME FOLDER|TARBALL|ssh://[user@]host[:port] reads one");
    // The count is of folders found, not of records printed: with three devices of which one
    // cannot be read, two records come out and the count is 3. It is sent for an empty list as
    // well, with 0.
    if (*format == MessageFormat::json) json_message({{"reason", "device-list"}, {"count", dirs.size()}});
    return exit_ok;
  });
}

void add_show(CLI::App* device) {
  auto name = std::make_shared<std::string>();
  CLI::App* sub = device->add_subcommand("show", "Shows what rustload device add read of a device.");
  sub->add_option("NAME", *name, "the device's name")->required();
  auto format = std::make_shared<MessageFormat>(MessageFormat::human);
  add_message_format_option(sub, *format);
  on_run(sub, [name, format] {
    const fs::path dir = device_folder(*name);
    DeviceRecord record = read_device_record(dir);
    // JSON output is the record alone; the summary and the lines after it are for people.
    if (*format == MessageFormat::json) {
      json_message(record_json(dir, record));
      return exit_ok;
    }
    // If the summary cannot be opened, the first getline fails, nothing is printed for it and the
    // command goes on.
    std::ifstream summary(dir / "summary");
    for (std::string line; std::getline(summary, line);) fmt::print("{}\n", printable(line));
    if (!record.ssh_url.empty())
      fmt::print("  ssh:        {}{}{}\n", printable(record.ssh_url),
                 record.ssh_key.empty() ? "" : ", key " + printable(record.ssh_key),
                 record.ssh_known_hosts.empty() ? "" : ", host key pinned in " + printable(record.ssh_known_hosts));
    // What deploy and run compare with the device as it is now.
    if (!record.libc_sha256.empty())
      fmt::print("  as read:    {} sha256 {}, {} sha256 {}{}\n", printable(record.libc), record.libc_sha256,
                 printable(record.loader), record.loader_sha256,
                 record.os_release.empty() ? ""
                                           : fmt::format(", {} sha256 {}", printable(record.os_release),
                                                         record.os_release_sha256));
    return exit_ok;
  });
}

void add_remove(CLI::App* device) {
  auto name = std::make_shared<std::string>();
  CLI::App* sub = device->add_subcommand("remove", "Removes a device read with rustload device add.");
  sub->add_option("NAME", *name, "the device's name")->required();
  on_run(sub, [name] {
    // The name becomes part of the paths below, so it is checked before the first of them is
    // built.
    check_device_name(*name, "the device ");
    const fs::path devices = devices_dir();
    const fs::path dir = devices / *name;
    // A first look, so that a mistyped name is refused without waiting for or taking a lock.
    if (!fs::exists(dir / "device.toml")) fail("there is no device {} (rustload device list shows them)", *name);
    // Whole or not at all, for a command that reads it at the same moment: renamed away
    // under the device's lock (an add or a deploy of it ends first), then deleted.
    FileLock lock(devices / ("." + *name + ".lock"), "the device " + *name);
    // Looked at again because another remove may have finished while this one waited for the lock;
    // the rename would then fail with a less helpful message.
    if (!fs::exists(dir / "device.toml")) fail("there is no device {} (rustload device list shows them)", *name);
    {
      // Taken after the device's own lock and declared before the temporary folder. Locals are
      // destroyed in reverse order, so the old files are deleted while both locks are still held.
      DeviceFolderLock readers_done(dir);  // the commands reading it end first
      // Made inside the devices folder so that the rename stays within one file system, where it
      // is a single step; between two file systems it would fail.
      TemporaryDir going(devices, "." + *name + ".old");
      // Checked after the rename, but not after the deploy lock's removal, since that file need
      // not exist.
      std::error_code failed;
      // The temporary folder already exists, so the device moves to a new name inside it.
      fs::rename(dir, going.path() / "device", failed);
      if (failed) fail("cannot remove {}: {}", printable(dir.string()), failed.message());
      // No deploy holds its lock now: a deploy reads the device first.
      fs::remove(devices / ("." + *name + ".deploy.lock"), failed);
      // The lock files go only once the device's folder has been renamed away, and while the locks
      // are still held.
      readers_done.remove_files();
      lock.remove_file();
    }
    status("Removed", "the device " + *name);
    return exit_ok;
  });
}

}  // namespace

void add_device_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("device", "Reads devices and keeps what the tools need of them.");
  // Exactly one subcommand must follow, so a bare rustload device is a usage error.
  sub->require_subcommand(1);
  add_add(sub);
  add_list(sub);
  add_show(sub);
  add_remove(sub);
}

}  // namespace rustload
