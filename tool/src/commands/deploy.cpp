// rustload deploy [LIB] --device NAME [--launcher [FILE]]: puts the application library on
// a device read over SSH, at its fixed path, checked first and always whole, and only when
// the device does not hold it already, keeping the one it replaces for rollback; and the
// launcher where the device's hosts look for it, when it is not there.
#include "../build.h"
#include "../cache.h"
#include "../checker.h"
#include "../commands.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../elf_facts.h"
#include "../output.h"
#include "../paths.h"
#include "../process.h"
#include "../sandbox.h"
#include "../ssh.h"

#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

struct DeployOptions {
  SettingFlags settings;  // --device alone
  std::string library, launcher, launcher_path, io_timeout;
  bool launcher_given = false;
  bool keep_previous = true;
  MessageFormat format = MessageFormat::human;
};

// What the device holds, read in one command before anything is sent.
struct DeviceState {
  bool launcher_there = false;
  std::string current_sha;  // the sha256 of the fixed path's file; empty: none; "unknown": no sha256sum there
};

DeviceState read_device_state(const Device& device, const std::string& launcher_path) {
  const std::string changed = "rustload-deploy: the device changed";
  Result probe = run_on_device(
      *device.ssh(),
      device.unchanged_guard(changed) +
          fmt::format("[ -f {0} ] && echo present || echo absent\n"
                      "if [ ! -f {1} ]; then echo none\n"
                      "elif command -v sha256sum >/dev/null; then s=$(sha256sum {1}) && echo \"${{s%% *}}\"\n"
                      "else echo unknown; fi",
                      sh_quote(launcher_path), sh_quote(fixed_app_path)),
      {}, "saying whether its launcher is there and what its fixed path holds");
  if (probe.err.find(changed) != std::string::npos) device.refuse_changed();
  std::istringstream lines(probe.out);
  std::string launcher, current;
  std::getline(lines, launcher);
  std::getline(lines, current);
  DeviceState state;
  state.launcher_there = probe.ok() && launcher == "present";
  state.current_sha = current == "none" ? "" : current.empty() ? "unknown" : current;
  return state;
}

nlohmann::json sha_or_null(const std::string& sha) {
  return sha.empty() || sha == "unknown" ? nlohmann::json(nullptr) : nlohmann::json(sha);
}

// The launcher goes only to a library name of its own in one of the device's library
// folders: never over the loader, the C library or any library the device has, its shell,
// the application's fixed path or /etc/ld.so.preload.
void check_launcher_path(const std::string& path, const DeviceRecord& record) {
  const fs::path given(path);
  static const std::regex own_name("librustload[A-Za-z0-9._+-]*\\.so(\\.[0-9]+)*");
  const std::string folder = given.parent_path().string();
  bool in_library_folder = std::find(record.libdirs.begin(), record.libdirs.end(), folder) != record.libdirs.end();
  if (!given.is_absolute() || given.lexically_normal() != given || !in_library_folder ||
      !std::regex_match(given.filename().string(), own_name))
    fail("--launcher-path {} is not a place for the launcher: give librustload.so (or librustload*.so) in one of the "
         "device's library folders ({}); the default is {}",
         printable(path), fmt::join(record.libdirs, ", "), record.launcher_path);
}

std::string launcher_file(const DeployOptions& options) {
  const fs::path file = options.launcher.empty() ? layout().armel_file("librustload.so") : fs::path(options.launcher);
  check_launcher_file(file);
  return fs::absolute(file).string();
}

int deploy(DeployOptions options) {
  // In a crate, with no library given: the crate's, built first for this device.
  BuildRequest request;
  if (options.library.empty() && !in_crate(request))
    fail("give the library to deploy: rustload deploy LIB --device NAME (rustload build prints its path), or run it in "
         "the crate's folder, where it builds the crate first");
  if (!options.library.empty()) require_regular_file(options.library, "the application library");
  const std::unique_ptr<Device> device = device_to_change(options.settings, "to deploy to", "rustload deploy LIB");
  fs::path debug_file;
  if (options.library.empty()) {
    request.device = device->folder()->string();
    const BuiltLibrary built = build_crate(request);
    options.library = built.library.string();
    debug_file = built.debug_file;
  }
  const DeviceRecord& record = *device->record();
  const SshTarget& target = *device->ssh();
  const fs::path dir = *device->folder();
  const std::string launcher_path = options.launcher_path.empty() ? record.launcher_path : options.launcher_path;
  check_launcher_path(launcher_path, record);
  const std::string launcher = options.launcher_given ? launcher_file(options) : "";

  // The check, against the device's own root and glibc: a library that will not start is
  // not sent. What keeps the check from running is an error of its own (exit 2).
  const CheckReport checked = check_libraries(*device, {options.library});
  if (!checked.will_start()) {
    fputs(findings_text(checked).c_str(), stderr);
    throw Failure(exit_verdict, fmt::format("refused: {} will not start on the device {} (the check above); nothing "
                                            "was sent",
                                            printable(options.library), record.name));
  }
  statusf("Checked", "{} for the device {} (glibc {})", printable(options.library), record.name, record.glibc);

  catch_interrupt();
  const auto turn = device->take_turn_to_change();
  const auto started = std::chrono::steady_clock::now();
  const auto connection = device->share_connection();
  // First, whether the device is still the one read (not reflashed since); then whether the
  // launcher is where the device's hosts look for it, and what the fixed path holds.
  const DeviceState state = read_device_state(*device, launcher_path);
  if (!state.launcher_there && launcher.empty())
    throw Failure(exit_verdict,
                  fmt::format("the device {} has no launcher at {}, where its hosts look for it: the application would "
                              "never start there; deploy again with --launcher (the installed armel launcher) or "
                              "--launcher FILE; nothing was sent",
                              record.name, launcher_path));
  std::uintmax_t sent = 0;
  auto put = [&](const fs::path& file, const std::string& path, bool keep_previous) {
    PutResult result = device->put_file(file, path, keep_previous);
    if (!result.replaced) throw Failure(exit_verdict, result.why);
    sent += fs::file_size(file);
    statusf("Deployed", "{} on {}: {}, renamed over it (mode 644)", path, target.label(), result.how);
  };
  if (!launcher.empty()) {
    if (!state.launcher_there) notef("the device {} has no launcher at {}: installing {}", record.name, launcher_path, launcher);
    put(launcher, launcher_path, false);
  }
  const std::string sha = sha256_of(options.library);
  const bool unchanged = state.current_sha == sha;
  if (unchanged)
    statusf("Unchanged", "{} on {}: it holds {} already (sha256 {}); not sent again", fixed_app_path, target.label(),
            printable(options.library), sha);
  else if (options.keep_previous)
    keep_previous_record(*device->folder(), state.current_sha);
  if (!unchanged) put(options.library, fixed_app_path, options.keep_previous);
  if (!unchanged && options.keep_previous && !state.current_sha.empty())
    notef("the library it replaced is kept as {}.previous: rustload rollback --device {} puts it back", fixed_app_path,
          record.name);
  // Which build the device now holds, for run, debug and symbolize.
  record_deployed(*device->folder(), describe_build(options.library, debug_file));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  statusf("Finished", "in {} ms, {} bytes of files sent", elapsed, sent);
  if (options.format == MessageFormat::json)
    json_message({{"reason", "deploy-result"},
                  {"device", record.name},
                  {"address", target.url},
                  {"path", fixed_app_path},
                  {"sha256", sha},
                  {"previous_sha256", sha_or_null(state.current_sha)},
                  {"changed", sent > 0},
                  {"bytes_sent", sent},
                  {"kept_previous", !unchanged && options.keep_previous && !state.current_sha.empty()},
                  {"elapsed_ms", elapsed}});
  return exit_ok;
}

}  // namespace

void add_deploy_command(CLI::App& app) {
  auto options = std::make_shared<DeployOptions>();
  CLI::App* sub = app.add_subcommand(
      "deploy", "Puts the application library on a device read over SSH, at its fixed path: checked for that "
                "device first, not sent when the device holds it already (same sha256), else sent to a temporary name "
                "beside it, checked there, then renamed over it, so that the path always holds a whole file; the "
                "library it replaces is kept as rustapp.so.previous for rustload rollback. One SSH connection in all.");
  sub->add_option("LIB", options->library, "the application library (in a crate: rustload build's)");
  add_device_options(sub, options->settings, false);
  sub->add_option("--launcher", options->launcher,
                  "install the launcher where the device's hosts look for it: FILE, or with no value the installed "
                  "armel launcher (write --launcher=FILE before LIB)")
      ->expected(0, 1);
  sub->add_option("--launcher-path", options->launcher_path,
                  "where the launcher goes: librustload.so in one of the device's library folders (default: the "
                  "device's, from rustload device show)");
  sub->add_option("--io-timeout", options->io_timeout,
                  "the seconds the device may send nothing (or take nothing of what is sent) before it is given up "
                  "on (default 30; also RUSTLOAD_IO_TIMEOUT)");
  sub->add_flag("!--no-keep-previous", options->keep_previous,
               "do not keep the library it replaces as rustapp.so.previous (for a device short of flash; rustload "
               "rollback then has nothing to put back)");
  add_message_format_option(sub, options->format);
  on_run(sub, [options, sub] {
    if (!options->io_timeout.empty()) set_io_timeout(options->io_timeout, "--io-timeout ");
    io_timeout();  // RUSTLOAD_IO_TIMEOUT checked before anything is done
    options->launcher_given = sub->count("--launcher") > 0;
    return with_json_failures(options->format, [&] { return deploy(*options); });
  });
}

}  // namespace rustload
