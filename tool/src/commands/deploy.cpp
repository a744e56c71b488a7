// rustload deploy [LIB] --device NAME [--launcher [FILE]]: puts the application library on
// a device read over SSH, at its fixed path, checked first and always whole; and the
// launcher where the device's hosts look for it, when it is not there.
#include "../build.h"
#include "../commands.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../elf_facts.h"
#include "../output.h"
#include "../paths.h"
#include "../process.h"
#include "../ssh.h"

#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <regex>

namespace rustload {

namespace {

constexpr const char* fixed_path = "/data/app/MAINAPP/lib/rustapp.so";

struct DeployOptions {
  std::string library, device, launcher, launcher_path;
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
  fs::path debug_file;
  if (options.library.empty()) {
    BuildRequest request;
    request.device = options.device;
    if (in_crate(request)) {
      const BuiltLibrary built = build_crate(request);
      options.library = built.library.string();
      debug_file = built.debug_file;
    }
  }
  if (options.library.empty())
    fail("give the library to deploy: rustload deploy LIB --device NAME (rustload build prints its path), or run it in "
         "the crate's folder, where it builds the crate first");
  if (!fs::is_regular_file(options.library)) fail("{}: no such file", printable(options.library));
  const fs::path dir = device_folder(options.device);
  const DeviceRecord record = read_device_record(dir);
  SshTarget target = device_target(record);
  const std::string launcher_path = options.launcher_path.empty() ? record.launcher_path : options.launcher_path;
  check_launcher_path(launcher_path, record);
  const std::string launcher = options.launcher_given ? launcher_file(options) : "";

  // The check, against the device's own root and glibc: a library it refuses is not sent.
  Command check;
  check.argv = {layout().host_tool("rustload-check").string(), "--device", dir.string(), "--", options.library};
  check.err = Command::Output::capture;
  Result checked = run(check);
  if (!checked.ok()) {
    fputs(checked.out.c_str(), stderr);
    fputs(checked.err.c_str(), stderr);
    throw Failure(exit_verdict, fmt::format("refused: rustload-check rejects {} for the device {}; nothing was sent",
                                            printable(options.library), record.name));
  }
  statusf("Checked", "{} for the device {} (glibc {})", printable(options.library), record.name, record.glibc);

  catch_interrupt();
  const auto started = std::chrono::steady_clock::now();
  // Whether the launcher is where the device's hosts look for it.
  Result probe = run_on_device(target, "[ -f " + sh_quote(launcher_path) + " ] && echo present || echo absent");
  const bool launcher_there = probe.ok() && probe.out.rfind("present", 0) == 0;
  if (!launcher_there && launcher.empty())
    throw Failure(exit_verdict,
                  fmt::format("the device {} has no launcher at {}, where its hosts look for it: the application would "
                              "never start there; deploy again with --launcher (the installed armel launcher) or "
                              "--launcher FILE; nothing was sent",
                              record.name, launcher_path));
  std::uintmax_t sent = 0;
  auto put = [&](const fs::path& file, const std::string& path) {
    PutResult result = put_file_atomically(target, file, path);
    if (!result.replaced) throw Failure(exit_verdict, result.why);
    sent += fs::file_size(file);
    statusf("Deployed", "{} on {}: {}, renamed over it (mode 644)", path, target.label(), result.how);
  };
  if (!launcher.empty()) {
    if (!launcher_there) notef("the device {} has no launcher at {}: installing {}", record.name, launcher_path, launcher);
    put(launcher, launcher_path);
  }
  put(options.library, fixed_path);
  // Which build the device now holds, for run, debug and symbolize.
  record_deployed(dir, describe_build(options.library, debug_file));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  statusf("Finished", "in {} ms, {} bytes of files sent", elapsed, sent);
  return exit_ok;
}

}  // namespace

void add_deploy_command(CLI::App& app) {
  auto options = std::make_shared<DeployOptions>();
  CLI::App* sub = app.add_subcommand(
      "deploy", "Puts the application library on a device read over SSH, at /data/app/MAINAPP/lib/rustapp.so: checked "
                "by rustload-check for that device first, sent to a temporary name beside it, checked there, then "
                "renamed over it, so that the path always holds a whole file.");
  sub->add_option("LIB", options->library, "the application library (in a crate: rustload build's)");
  sub->add_option("--device", options->device, "the device, read with rustload device add NAME ssh://...")->required();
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
