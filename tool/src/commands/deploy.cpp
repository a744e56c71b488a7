// rustload deploy [LIB] --device NAME [--launcher [FILE]]: puts the application library on
// a device read over SSH, at its fixed path, checked first and always whole; and the
// launcher where the device's hosts look for it, when it is not there.
#include "../build.h"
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

namespace rustload {

namespace {

struct DeployOptions {
  SettingFlags settings;  // --device alone
  std::string library, launcher, launcher_path;
  bool launcher_given = false;
};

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
  if (!fs::is_regular_file(file)) fail("--launcher {}: no such file", printable(file.string()));
  const LibraryFacts facts = library_facts(file);
  if (!facts.readable || !facts.arm32)
    fail("--launcher {} is not a 32-bit ARM library ({}): the device's launcher is the armel build's librustload.so",
         printable(file.string()), facts.readable ? facts.machine : printable(facts.unreadable));
  return fs::absolute(file).string();
}

int deploy(DeployOptions options) {
  // In a crate, with no library given: the crate's, built first for this device.
  BuildRequest request;
  if (options.library.empty() && !in_crate(request))
    fail("give the library to deploy: rustload deploy LIB --device NAME (rustload build prints its path), or run it in "
         "the crate's folder, where it builds the crate first");
  if (!options.library.empty() && !fs::is_regular_file(options.library)) fail("{}: no such file", printable(options.library));
  const Settings settings = resolve_settings(options.settings, nullptr);
  if (!settings.device.folder)
    fail("give the device to deploy to: rustload deploy LIB --device NAME (or RUSTLOAD_DEVICE=NAME), one read with "
         "rustload device add NAME ssh://...");
  const std::unique_ptr<Device> device = settings_device(settings);
  device->need_put();
  fs::path debug_file;
  if (options.library.empty()) {
    request.device = device->folder()->string();
    const BuiltLibrary built = build_crate(request);
    options.library = built.library.string();
    debug_file = built.debug_file;
  }
  const DeviceRecord& record = *device->record();
  const SshTarget& target = *device->ssh();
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
  const auto started = std::chrono::steady_clock::now();
  // Whether the launcher is where the device's hosts look for it.
  // and, first, whether the device is still the one read (not reflashed since).
  const std::string changed = "rustload-deploy: the device changed";
  Result probe = run_on_device(target, device->unchanged_guard(changed) + "[ -f " + sh_quote(launcher_path) +
                                           " ] && echo present || echo absent");
  if (probe.err.find(changed) != std::string::npos) device->refuse_changed();
  const bool launcher_there = probe.ok() && probe.out.rfind("present", 0) == 0;
  if (!launcher_there && launcher.empty())
    throw Failure(exit_verdict,
                  fmt::format("the device {} has no launcher at {}, where its hosts look for it: the application would "
                              "never start there; deploy again with --launcher (the installed armel launcher) or "
                              "--launcher FILE; nothing was sent",
                              record.name, launcher_path));
  std::uintmax_t sent = 0;
  auto put = [&](const fs::path& file, const std::string& path) {
    PutResult result = device->put_file(file, path);
    if (!result.replaced) throw Failure(exit_verdict, result.why);
    sent += fs::file_size(file);
    statusf("Deployed", "{} on {}: {}, renamed over it (mode 644)", path, target.label(), result.how);
  };
  if (!launcher.empty()) {
    if (!launcher_there) notef("the device {} has no launcher at {}: installing {}", record.name, launcher_path, launcher);
    put(launcher, launcher_path);
  }
  put(options.library, fixed_app_path);
  // Which build the device now holds, for run, debug and symbolize.
  record_deployed(*device->folder(), describe_build(options.library, debug_file));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  statusf("Finished", "in {} ms, {} bytes of files sent", elapsed, sent);
  return exit_ok;
}

}  // namespace

void add_deploy_command(CLI::App& app) {
  auto options = std::make_shared<DeployOptions>();
  CLI::App* sub = app.add_subcommand(
      "deploy", "Puts the application library on a device read over SSH, at its fixed path: checked "
                "for that device first, sent to a temporary name beside it, checked there, then "
                "renamed over it, so that the path always holds a whole file.");
  sub->add_option("LIB", options->library, "the application library (in a crate: rustload build's)");
  add_device_options(sub, options->settings, false);
  sub->add_option("--launcher", options->launcher,
                  "install the launcher where the device's hosts look for it: FILE, or with no value the installed "
                  "armel launcher (write --launcher=FILE before LIB)")
      ->expected(0, 1);
  sub->add_option("--launcher-path", options->launcher_path,
                  "where the launcher goes: librustload.so in one of the device's library folders (default: the "
                  "device's, from rustload device show)");
  on_run(sub, [options, sub] {
    options->launcher_given = sub->count("--launcher") > 0;
    return deploy(*options);
  });
}

}  // namespace rustload
