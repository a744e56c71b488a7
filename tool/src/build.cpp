// The crate's build for the device: the settings resolved (flags, then RUSTLOAD_*
// variables, then [package.metadata.rustload], then the defaults), cargo run for the
// device, the library split from its line tables, and its tests run on the emulator.
#include "build.h"

#include "cache.h"
#include "cargo.h"
#include "checker.h"
#include "crate.h"
#include "device_record.h"
#include "old_device.h"
#include "output.h"
#include "paths.h"
#include "process.h"
#include "rules.h"
#include "ssh.h"
#include "toolchain.h"

#include <elf_file.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace rustload {

void add_build_options(CLI::App* sub, BuildRequest& request) {
  sub->add_option("--manifest-path", request.manifest_path, "The crate's Cargo.toml (default: found upward from here)");
  add_device_options(sub, request);
  add_toolchain_options(sub, request);
  sub->add_option("--vendored", request.vendored, "A folder made by cargo vendor, searched before Debian's registry (more than one: each)");
  sub->add_flag("-v,--verbose", request.verbose, "Says the cargo command, as a shell would run it, before it runs");
}

void add_cargo_selection_options(CLI::App* sub, BuildRequest& request, bool for_tests) {
  auto passed = [&request](const std::string& flag) {
    return [&request, flag](const std::vector<std::string>& values) {
      for (const std::string& value : values) {
        request.cargo_args.push_back(flag);
        request.cargo_args.push_back(value);
      }
    };
  };
  auto flag = [&request](const std::string& name) {
    return [&request, name](std::int64_t) { request.cargo_args.push_back(name); };
  };
  sub->add_option_function<std::vector<std::string>>("-F,--features", passed("--features"), "cargo's: features to turn on");
  sub->add_flag_function("--all-features", flag("--all-features"), "cargo's: every feature");
  sub->add_flag_function("--no-default-features", flag("--no-default-features"), "cargo's: without the default features");
  sub->add_option_function<std::vector<std::string>>("-p,--package", passed("--package"), "cargo's: the workspace's package");
  sub->add_option("--target-dir", request.target_dir, "cargo's: its target folder (the builds for other settings in folders under it)");
  sub->add_flag_function("--locked", flag("--locked"), "cargo's: Cargo.lock as it is");
  sub->add_flag_function("--lib", flag("--lib"), "cargo's: the library only");
  sub->add_flag_function("--bins", flag("--bins"), "cargo's: every binary");
  sub->add_flag_function("-r,--release", flag("--release"), "cargo's: the release profile");
  if (for_tests) {
    sub->add_option_function<std::vector<std::string>>("--test", passed("--test"), "cargo's: the integration test NAME");
    sub->add_flag_function("--tests", flag("--tests"), "cargo's: every test target");
    sub->add_flag_function("--doc", flag("--doc"), "cargo's: the doc tests only");
    sub->add_flag_function("--no-fail-fast", flag("--no-fail-fast"), "cargo's: every test program, whatever fails");
  }
}

namespace {

const std::string device_triple = "armv5te-unknown-linux-gnueabi";

// Everything a build or a test run needs, checked before any work starts.
struct Plan {
  Crate crate;
  CargoSetup setup;
  Glibc glibc;
  std::unique_ptr<Device> device;
  std::optional<fs::path> folder;  // the device folder, for a device read with device add
  std::string cargo_profile = "release";
  bool nodelete = true;
  fs::path output_dir;  // cargo's target folder for these settings
  bool glibc_by_default = false;  // neither a glibc nor a device was given anywhere
};

Plan make_plan(const BuildRequest& request) {
  // What the flags and variables say is checked before cargo reads the crate.
  resolve_settings(request, nullptr);
  for (const fs::path& folder : request.vendored)
    if (!fs::is_directory(folder)) fail("--vendored {}: no such folder: give a folder made by cargo vendor", printable(folder.string()));
  const fs::path manifest = find_manifest(request.manifest_path);
  const std::string rust = resolve_rust(request);

  std::optional<std::string> package;
  for (size_t index = 0; index + 1 < request.cargo_args.size(); ++index)
    if (request.cargo_args[index] == "--package") package = request.cargo_args[index + 1];

  Plan plan{};
  Toolchain for_reading = toolchain(rust, false);
  plan.crate = read_crate(manifest, for_reading, package);
  const Settings settings = resolve_settings(request, &plan.crate);
  plan.device = settings_device(settings);
  plan.glibc = plan.device->glibc();
  plan.folder = plan.device->folder();
  plan.cargo_profile = settings.cargo_profile;
  plan.nodelete = settings.nodelete;
  const bool small = settings.small;
  plan.glibc_by_default = !settings.device_given;

  plan.setup.toolchain = small ? toolchain(rust, true) : for_reading;
  plan.setup.small = small;
  plan.setup.vendored.clear();
  for (const fs::path& folder : request.vendored) plan.setup.vendored.push_back(fs::canonical(folder));
  plan.setup.cwd = plan.crate.dir;

  // The crate's target folder holds the default build where cargo puts it, and each other
  // toolchain, glibc and device in a folder of its own, so that none rebuilds another's.
  fs::path target_dir = plan.crate.target_dir;
  if (request.target_dir) target_dir = fs::absolute(*request.target_dir);
  const bool the_default = rust == "current" && plan.glibc == default_glibc && !plan.folder && !small;
  if (the_default) {
    plan.output_dir = target_dir;
  } else {
    std::string name = fmt::format("{}-glibc-{}", rust, plan.glibc.text());
    if (small) name += "-small";
    if (plan.folder) name += "-device-" + plan.folder->filename().string();
    plan.output_dir = target_dir / "rustload" / name;
  }
  plan.setup.target_dir = plan.output_dir;

  std::vector<std::string>& link_args = plan.setup.link_args;
  link_args.push_back("--glibc=" + plan.glibc.text());
  // Its build-id names the debug file that holds its line tables.
  link_args.push_back("-Wl,--build-id=sha1");
  if (plan.folder) {
    // The device's own libraries by soname (-lsqlite3 finds its libsqlite3.so.0), then its
    // library folders for what those need in turn.
    link_args.push_back("-L" + (*plan.folder / "link").string());
    for (const std::string& dir : plan.device->record()->libdirs)
      link_args.push_back("-Wl,-rpath-link," + plan.device->root().string() + dir);
  }
  // Linked -z nodelete, so that the library stays loaded after the launcher closes it and the
  // threads and handlers it leaves never run unmapped code; unless the crate says otherwise.
  if (plan.nodelete) link_args.push_back("-Wl,-z,nodelete");
  return plan;
}

// cargo's arguments after the build's own: the profile (release unless another is asked
// for), then the selection flags as given.
void add_cargo_args(const Plan& plan, std::vector<std::string>& args, const BuildRequest& request) {
  const bool release_flag = std::find(request.cargo_args.begin(), request.cargo_args.end(), "--release") != request.cargo_args.end();
  if (!release_flag) args.insert(args.end(), {"--profile", plan.cargo_profile});
  args.insert(args.end(), request.cargo_args.begin(), request.cargo_args.end());
}

// The library's GNU build-id, as hex; empty when it has none.
std::string build_id(const fs::path& library) {
  std::string failed;
  check::ElfFile file = check::ElfFile::open_path(library.string(), failed);
  if (!file.elf()) return "";
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(file.elf(), section))) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (!data) continue;
    GElf_Nhdr note;
    size_t offset = 0, name_at = 0, desc_at = 0;
    while ((offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
      if (note.n_type != NT_GNU_BUILD_ID || note.n_namesz != 4 ||
          std::string_view(static_cast<const char*>(data->d_buf) + name_at, 3) != "GNU")
        continue;
      std::string hex;
      for (size_t index = 0; index < note.n_descsz; ++index)
        hex += fmt::format("{:02x}", static_cast<const unsigned char*>(data->d_buf)[desc_at + index]);
      return hex;
    }
  }
  return "";
}

bool has_debug_sections(const fs::path& library) {
  std::string failed;
  check::ElfFile file = check::ElfFile::open_path(library.string(), failed);
  if (!file.elf()) return false;
  size_t names = 0;
  if (elf_getshdrstrndx(file.elf(), &names) != 0) return false;
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(file.elf(), section))) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header)) continue;
    const char* name = elf_strptr(file.elf(), names, header.sh_name);
    if (name && std::string_view(name).rfind(".debug_", 0) == 0) return true;
  }
  return false;
}

// Splits the line tables off into OUTPUT/.build-id/xx/yyyy.debug, where gdb and the
// symbolizer find them by the library's build-id, and strips the library as shipped.
fs::path split_debug_file(const fs::path& library, const fs::path& output_dir) {
  const std::string id = build_id(library);
  if (id.size() < 4) return {};
  const fs::path debug_file = output_dir / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
  if (!has_debug_sections(library)) return fs::exists(debug_file) ? debug_file : fs::path();
  const std::string objcopy = "arm-linux-gnueabi-objcopy";
  // cargo puts its unstripped copy back on every run; the same build-id is the same file,
  // whose line tables are already kept.
  if (!fs::exists(debug_file)) {
    fs::create_directories(debug_file.parent_path());
    const std::string kept = debug_file.string() + fmt::format(".new.{}", getpid());
    Command keep;
    keep.argv = {objcopy, "--only-keep-debug", library.string(), kept};
    keep.err = Command::Output::capture;
    Result kept_result = run(keep);
    if (!kept_result.ok())
      fail("{} --only-keep-debug {} failed: {}", objcopy, printable(library.string()), printable(kept_result.err));
    fs::rename(kept, debug_file);
  }
  // Into a new file renamed over the old: cargo's own copy in deps/ keeps its line tables.
  const std::string stripped = library.string() + fmt::format(".stripped.{}", getpid());
  Command strip;
  // Stripped whole: its symbols are in the debug file too, beside the line tables.
  strip.argv = {objcopy, "--strip-all", library.string(), stripped};
  strip.err = Command::Output::capture;
  Result strip_result = run(strip);
  if (!strip_result.ok()) fail("{} {} failed: {}", objcopy, printable(library.string()), printable(strip_result.err));
  fs::rename(stripped, library);
  return debug_file;
}

// The command as a shell would run it, its environment's changes and folder included; a
// word with control characters in $'...' with their escapes, so that none reaches the terminal.
std::string shell_line(const Command& command) {
  auto quoted = [](const std::string& word) {
    bool control = std::any_of(word.begin(), word.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (!control) {
      std::string text = "'";
      for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return text + "'";
    }
    std::string text = "$'";
    for (unsigned char c : word) {
      if (c < 0x20 || c == 0x7f) text += fmt::format("\\x{:02x}", c);
      else if (c == '\'' || c == '\\') text += std::string("\\") + static_cast<char>(c);
      else text += static_cast<char>(c);
    }
    return text + "'";
  };
  std::string line = "cd " + quoted(command.cwd.string()) + " && env";
  for (const auto& [name, value] : command.env)
    if (!value) line += " -u " + name;
  for (const auto& [name, value] : command.env)
    if (value) line += " " + name + "=" + quoted(*value);
  for (const std::string& arg : command.argv) line += " " + quoted(arg);
  return line;
}

// The compiler's diagnostics, as rustc renders them, from cargo's JSON messages.
void show_diagnostics(const std::string& messages) {
  std::istringstream lines(messages);
  for (std::string line; std::getline(lines, line);) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("reason", "") != "compiler-message" || !message["message"].is_object())
      continue;
    const std::string rendered = message["message"].value("rendered", "");
    fmt::print(stderr, "{}", rendered);
  }
}

// The hints after cargo failed: the crate no source had, the C library the linker lacked.
void say_hints(const Plan& plan, const std::string& messages, bool with_dev_dependencies) {
  for (const std::string& hint : missing_library_hints(messages, plan.folder.has_value())) note(hint);
  std::string hint = missing_crate_hint(plan.setup, plan.crate, with_dev_dependencies);
  if (!hint.empty()) note(hint);
}

}  // namespace

bool in_crate(const BuildRequest& request) {
  if (request.manifest_path) return true;
  for (fs::path dir = fs::current_path();; dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "Cargo.toml")) return true;
    if (dir == dir.parent_path()) return false;
  }
}

BuiltLibrary build_crate(const BuildRequest& request) {
  Plan plan = make_plan(request);
  plan.setup.line_tables = true;
  const Toolchain& chain = plan.setup.toolchain;
  KeptLockVersion lock(plan.crate.workspace_root, chain.rust);
  statusf("Building", "{} for glibc {}{} with Rust {} ({})", plan.crate.name, plan.glibc.text(),
          plan.folder ? " on the device " + plan.folder->filename().string() : "", chain.rust, chain.version);
  if (!plan.nodelete) note("without -z nodelete, as the crate's [package.metadata.rustload] says");
  if (plan.glibc_by_default)
    notef("building for glibc {} (the default; --glibc or --device to change); the builds for other settings go to {}",
          plan.glibc.text(), printable((plan.output_dir / "rustload").string() + "/RUST-glibc-N[-small][-device-NAME]"));
  else
    notef("building into {}", printable(plan.output_dir.string()));

  // cargo's messages in JSON, the compiler's diagnostics among them: shown once cargo ends,
  // and read for the hints.
  std::vector<std::string> args{"build", "--manifest-path", plan.crate.manifest.string(),
                                stderr_is_terminal() ? "--message-format=json-diagnostic-rendered-ansi"
                                                     : "--message-format=json"};
  add_cargo_args(plan, args, request);
  Command cargo = cargo_command(plan.setup, args);
  cargo.out = Command::Output::capture;
  if (request.verbose) status("Running", shell_line(cargo));
  Result result = run(cargo);
  show_diagnostics(result.out);
  if (!result.ok()) {
    fail_if_toolchains_damaged("the build of " + plan.crate.name);
    say_hints(plan, result.out, false);
    throw Failure(exit_verdict, fmt::format("the build of {} failed (cargo: {})", plan.crate.name, result.describe()));
  }

  // The cdylib's file, from cargo's report of what it built.
  fs::path library;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("reason", "") != "compiler-artifact") continue;
    if (fs::path(message.value("manifest_path", "")) != plan.crate.manifest) continue;
    const auto& kinds = message["target"]["crate_types"];
    if (std::find(kinds.begin(), kinds.end(), "cdylib") == kinds.end()) continue;
    for (const auto& file : message["filenames"])
      if (fs::path(file.get<std::string>()).extension() == ".so") library = file.get<std::string>();
  }
  if (library.empty())
    fail("{} builds no shared library: give it [lib] crate-type = [\"cdylib\"] in Cargo.toml", printable(plan.crate.manifest.string()));

  BuiltLibrary built;
  built.library = library;
  built.debug_file = split_debug_file(library, plan.output_dir / device_triple);
  built.glibc = plan.glibc.text();
  built.device = plan.folder;

  // A library without the entry builds all the same: say so now, with the checker's finding.
  try {
    const CheckReport report = check_libraries(*plan.device, {library});
    if (const check::Finding* entry = report.first_error("entry"))
      warningf("the launcher cannot start it: {} (the whole report: rustload check)", printable(entry->message));
  } catch (const Failure&) {
    // The check proper, rustload check, says what keeps it from checking.
  }
  return built;
}

BuiltLibrary build_crate_to_judge(const BuildRequest& request) {
  try {
    return build_crate(request);
  } catch (const Failure& failure) {
    if (failure.status == exit_verdict) throw Failure(exit_setup, failure.what());
    throw;
  }
}

// Seconds a test program has after SIGTERM, before SIGKILL.
constexpr int test_kill_grace = 5;

int test_crate(const BuildRequest& request, const std::vector<std::string>& test_args, int timeout_seconds) {
  Plan plan = make_plan(request);
  const Toolchain& chain = plan.setup.toolchain;
  KeptLockVersion lock(plan.crate.workspace_root, chain.rust);

  // Its programs run on the emulated ARM926, with the device's root (an old device's made
  // once from the toolchain's, locked only while it is made).
  plan.device->need_run();
  const fs::path root = plan.device->root();
  // The runner: each test program on qemu-arm, ended (SIGTERM, then SIGKILL) past the time
  // limit, and named then in a file of ours. timeout(1) stays in cargo's process group, so
  // that ending that group ends every qemu-arm too. A folder in /tmp: its path has no space,
  // and cargo's runner variable is split at spaces.
  TemporaryDir runner_dir("/tmp", "rustload-test");
  const fs::path runner = runner_dir.path() / "runner";
  const fs::path ended_list = runner_dir.path() / "ended";
  {
    std::ofstream script(runner);
    script << "#!/bin/sh\n"
           << fmt::format("timeout --foreground -k {} {} qemu-arm -cpu arm926 -L {} \"$@\"\n", test_kill_grace,
                          timeout_seconds, sh_quote(root.string()))
           << "s=$?\n"
           << fmt::format("{{ [ $s = 124 ] || [ $s = 137 ]; }} && printf '%s\\n' \"$1\" >>{}\n", sh_quote(ended_list.string()))
           << "exit $s\n";
  }
  fs::permissions(runner, fs::perms::owner_all);
  plan.setup.runner = {runner.string()};
  if (chain.rust == "1.63" && plan.crate.has_doc_tests)
    note("doc tests are not run with Rust 1.63: its cargo runs doc tests only for the machine it runs on");
  statusf("Testing", "{} on qemu-arm -cpu arm926 with glibc {} ({}), Rust {}", plan.crate.name, plan.glibc.text(),
          root.string(), chain.rust);

  std::vector<std::string> args{"test", "--manifest-path", plan.crate.manifest.string()};
  // cargo test's own profile unless another is asked for.
  if (plan.cargo_profile != "release") args.insert(args.end(), {"--profile", plan.cargo_profile});
  for (const std::string& arg : request.cargo_args) args.push_back(arg);
  if (!test_args.empty()) {
    args.push_back("--");
    args.insert(args.end(), test_args.begin(), test_args.end());
  }
  Command cargo = cargo_command(plan.setup, args);
  // The test programs' lines pass through as they come; those of finished tests
  // ("test NAME ... ok") tell which test of a program ended at the time limit was not done.
  std::set<std::string> finished;
  cargo.out = Command::Output::capture;
  cargo.on_output_line = [&](const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
    static const std::regex result("^test (.+) \\.\\.\\. (ok|FAILED|ignored.*)$");
    std::smatch match;
    if (std::regex_match(line, match, result)) finished.insert(match[1]);
  };
  // Ctrl-C and SIGTERM end cargo's process group (cargo, its builds, every qemu-arm): SIGTERM,
  // then SIGKILL after the grace.
  cargo.own_group = true;
  catch_termination();
  std::optional<std::chrono::steady_clock::time_point> stop_sent;
  cargo.on_tick = [&](int group) {
    if (!interrupted()) return;
    if (!stop_sent) {
      stop_sent = std::chrono::steady_clock::now();
      kill(-group, SIGTERM);
    } else if (std::chrono::steady_clock::now() - *stop_sent > std::chrono::seconds(test_kill_grace)) {
      kill(-group, SIGKILL);
    }
  };
  if (request.verbose) status("Running", shell_line(cargo));
  Result result = run(cargo);
  if (interrupted()) {
    throw Failure(exit_interrupted, fmt::format("interrupted: cargo test of {} and the test programs it ran were ended",
                                                plan.crate.name));
  }
  std::vector<std::string> ended;
  {
    std::ifstream list(ended_list);
    for (std::string line; std::getline(list, line);) ended.push_back(line);
  }
  if (!result.out.empty() && result.out.back() != '\n') fmt::print("{}\n", result.out.substr(result.out.rfind('\n') + 1));
  for (const std::string& program : ended) {
    // Its tests, as it lists them with the same arguments, less those that finished.
    std::vector<std::string> list_argv{"qemu-arm", "-cpu", "arm926", "-L", root.string(), program, "--list"};
    list_argv.insert(list_argv.end(), test_args.begin(), test_args.end());
    const Result listed = run({.argv = list_argv, .out = Command::Output::capture, .err = Command::Output::discard,
                               .timeout = std::chrono::seconds(60)});
    std::vector<std::string> running;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 6 && line.compare(line.size() - 6, 6, ": test") == 0 && !finished.count(line.substr(0, line.size() - 6)))
        running.push_back(printable(line.substr(0, line.size() - 6)));
    error(fmt::format("the test program {} was still running after --timeout {} s, and was ended (SIGTERM, then "
                      "SIGKILL after {} s){}: a test in it hangs, or needs a longer --timeout",
                      printable(fs::path(program).filename().string()), timeout_seconds, test_kill_grace,
                      running.empty() ? "" : fmt::format("; not finished: {}", fmt::join(running, ", "))));
  }
  if (result.ok()) return exit_ok;
  if (!ended.empty()) return exit_verdict;
  fail_if_toolchains_damaged("the tests of " + plan.crate.name);
  say_hints(plan, "", true);
  error(fmt::format("the tests of {} failed or did not build (cargo test: {})", plan.crate.name, result.describe()));
  return exit_verdict;
}

}  // namespace rustload
