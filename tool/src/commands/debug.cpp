// rustload debug --device NAME CORE [LIB]: the backtrace of a core taken on the device,
// read by gdb-multiarch with the device's own libraries (its root, read by device add) as
// the sysroot, and the application's frames named with their function and file:line from
// the library's line tables (in it, or in its debug file found by its build-id).
#include "../backtrace.h"
#include "../commands.h"
#include "../core_file.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../output.h"
#include "../process.h"
#include "../settings.h"

#include <elf_file.h>

#include <algorithm>

namespace rustload {

namespace {

struct Options {
  SettingFlags settings;  // --device or --glibc
  std::string core, library;
  std::vector<std::string> debug_dirs;
};

// The program that crashed: its path as the core gives it, in the device's root (a kernel's
// core) or as the emulator ran it (the emulator's core), when that is an ARM program.
std::optional<fs::path> crashed_program(const CoreFile& core, const fs::path& root) {
  std::string path = core.command_line.substr(0, core.command_line.find(' '));
  if (!core.files.empty()) path = core.files.front().name;
  if (path.empty() || path[0] != '/') return std::nullopt;
  for (const fs::path& candidate : {root / fs::path(path).relative_path(), fs::path(path)}) {
    if (!fs::is_regular_file(candidate)) continue;
    if (check::read_library_file(candidate.string()).machine == EM_ARM) return candidate;
  }
  return std::nullopt;
}

int debug_core(const Options& options) {
  const Settings settings = resolve_settings(options.settings, nullptr);
  if (!settings.device_given)
    fail("give the device the core was taken on: --device NAME, or --glibc N for a core rustload try kept of an old "
         "device (or RUSTLOAD_DEVICE, RUSTLOAD_GLIBC)");
  const std::unique_ptr<Device> device = settings_device(settings);
  if (!fs::is_regular_file(options.core)) fail("{}: no such file", printable(options.core));
  const std::optional<fs::path> device_dir = device->folder();
  const std::string usage = fmt::format("rustload debug --device {} CORE LIB", device->name());
  check_library_findable(options.library, device_dir, usage);
  std::vector<fs::path> debug_dirs;
  for (const auto& dir : options.debug_dirs) {
    if (!fs::is_directory(dir)) fail("--debug-dir {}: no such folder", printable(dir));
    debug_dirs.push_back(fs::absolute(dir));
  }
  const fs::path root = fs::canonical(device->root());
  const CoreFile core = read_core(options.core);
  // The library: as given, else the one deployed to the device, else the crate's build of
  // the core's build-id; refused when the core holds another build.
  const auto mapped = application_mapping(core);
  const std::string core_build_id = mapped ? build_id_in_core(options.core, core, *mapped) : "";
  const LibraryToRead chosen = library_to_read(options.library, device_dir, core_build_id, usage);
  const fs::path library = chosen.library;
  if (chosen.found_as != "as given") statusf("Reading", "the core with {}, {}", printable(library.string()), chosen.found_as);
  debug_dirs.insert(debug_dirs.end(), chosen.debug_dirs.begin(), chosen.debug_dirs.end());
  CoreRequest request{.sysroot = root, .program = crashed_program(core, root), .core = options.core,
                      .library = library, .debug_dirs = debug_dirs};
  const auto base = load_address_in_core(options.core, core, library);
  if (base) check_same_build(library, core_build_id.empty() ? build_id_in_core(options.core, core, *base) : core_build_id,
                             "the core's");
  // A core that names its files lets gdb find the library itself.
  if (core.files.empty()) request.load_address = base;
  fmt::print("rustload debug: {}, a core of {}{}, on the device {} (its root {} as the sysroot)\n",
             printable(options.core), printable(request.program ? request.program->string() : "a program not found"),
             core.signal ? " killed by " + signal_name(core.signal) : "", printable(device->name()),
             printable(root.string()));
  if (base)
    fmt::print("  the application library {} was loaded at {:#x}\n", printable(library.string()), *base);
  else
    fmt::print("  the application library {} is not in the core's process\n", printable(library.string()));
  const Backtrace trace = backtrace_of_core(request);
  fmt::print("{}", format_backtrace(trace, "  ", "read by gdb-multiarch from the core"));
  if (trace.frames.empty()) return exit_setup;
  const bool lines_known = std::any_of(trace.frames.begin(), trace.frames.end(),
                                       [](const Frame& frame) { return frame.in_application && !frame.file.empty(); });
  if (base && !lines_known) note_no_line_tables(library);
  if (auto where = where_in_application(trace))
    fmt::print("rustload debug: the application crashed {}\n", *where);
  else
    fmt::print("rustload debug: no frame of the backtrace is the application's\n");
  return exit_ok;
}

}  // namespace

void add_debug_command(CLI::App& app) {
  static Options options;
  CLI::App* sub = app.add_subcommand(
      "debug",
      "Reads a core file taken on the device (or kept by rustload try --core-dir) with gdb-multiarch, the device's "
      "own libraries as the sysroot, and shows its backtrace: each frame's function and, for the application's, "
      "src/FILE.rs:LINE from the library's line tables (in it, or in a debug file found by its build-id).\n\n"
      "Exit status: 0 a backtrace shown, 2 the core could not be read.");
  // The device the core was taken on: one read with device add, or the old device of
  // --glibc that rustload try ran it on.
  add_device_options(sub, options.settings);
  sub->add_option("CORE", options.core, "the core file")->required();
  sub->add_option("LIB", options.library,
                  "the application library as deployed (default: the one rustload deploy sent last to the device, or "
                  "in a crate the build of the core's build-id under its target folder)");
  sub->add_option("--debug-dir", options.debug_dirs,
                  "a folder holding debug files by build-id (.build-id/xx/yyyy.debug) (repeatable)")
      ->allow_extra_args(false);
  on_run(sub, [] { return debug_core(options); });
}

}  // namespace rustload
