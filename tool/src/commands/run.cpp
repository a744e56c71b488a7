// rustload run --device NAME: starts a host program on a device read over SSH with the
// launcher preloaded (or needed by a copy of the host), and shows the application's
// output, the host's own output apart from it, and how the host ended. With --core-dir, the
// host runs with core dumps on, in a folder of its own under /tmp, and the core of a host
// killed by a signal is fetched back for rustload debug.
#include "../cache.h"
#include "../commands.h"
#include "../device_record.h"
#include "../elf_facts.h"
#include "../output.h"
#include "../scratch.h"
#include "../process.h"
#include "../settings.h"
#include "../ssh.h"

#include <fmt/ranges.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

struct RunOptions {
  SettingFlags settings;  // --device alone
  std::string way = "preload";
  std::vector<std::string> env, args;
  std::string host_program;
  std::string core_dir;
  int timeout_seconds = 60;
  MessageFormat format = MessageFormat::human;
};

// A line of what ran there, from `from` (application, host, loader, launcher).
void show_line(const RunOptions& options, const char* from, const std::string& line) {
  if (options.format == MessageFormat::json)
    json_message({{"reason", "output"}, {"from", from}, {"line", line}});
  else
    fmt::print("{}: {}\n", from, printable(line));
}

// The first bytes (or, for `whole`, all) of a program on the device: from the device's
// copy when add read it, else over SSH.
fs::path host_copy(const fs::path& dir, const SshTarget& target, const std::string& program, const fs::path& scratch,
                   bool whole) {
  const fs::path copied = dir / "root" / program.substr(1);
  std::error_code failed;
  const fs::path real = fs::weakly_canonical(copied, failed);
  if (!failed && fs::is_regular_file(real) && real.string().rfind((dir / "root").string(), 0) == 0) return real;
  const fs::path fetched = scratch / "host";
  fetch_from_device(target, (whole ? "cat " : "head -c 65536 ") + sh_quote(program), fetched,
                    std::uint64_t(256) << 20, "a host program's size (256 MiB)");
  if (fs::file_size(fetched) == 0) fail("{} is not on the device {} (or is empty)", printable(program), target.label());
  return fetched;
}

// The core the device's kernel wrote of the host, fetched into `core_dir` as PROGRAM.core,
// and the line that says where it is and how to read it; or why there is none.
void fetch_core(const SshTarget& target, const std::string& device, const std::string& err, const std::string& nonce,
                const std::string& core_work, const std::string& program, const fs::path& core_dir, MessageFormat format) {
  const std::string mark = nonce + "-core ";
  const auto at = err.rfind(mark);
  if (at == std::string::npos) fail("{} did not say whether the host left a core", target.label());
  std::istringstream said(err.substr(at + mark.size(), err.find('\n', at) - at - mark.size()));
  std::string name, size_limit, pattern;
  said >> name >> size_limit;
  std::getline(said >> std::ws, pattern);
  static const std::regex core_name("core(\\.[0-9]+)?");
  if (!std::regex_match(name, core_name)) {
    if (format == MessageFormat::json) {
      json_message({{"reason", "core"}, {"file", nullptr}, {"core_size_limit", size_limit}, {"core_pattern", pattern}});
      return;
    }
    fmt::print("core: none written on the device (its core size limit: {}, its core_pattern: {})\n", printable(size_limit),
               printable(pattern));
    return;
  }
  const fs::path kept = fs::absolute(core_dir) / (fs::path(program).filename().string() + ".core");
  const fs::path arriving = kept.parent_path() / ("." + kept.filename().string() + ".part");
  fetch_from_device(target, "cat " + sh_quote(core_work + "/" + name) + " && rm -rf " + sh_quote(core_work), arriving,
                    std::uint64_t(1) << 30, "a core's size (1 GiB)");
  fs::rename(arriving, kept);
  if (format == MessageFormat::json) {
    json_message({{"reason", "core"}, {"file", kept.string()}});
    return;
  }
  fmt::print("core: {} (rustload debug --device {} {} LIB reads it)\n", printable(kept.string()), device,
             printable(kept.string()));
}

int run_on(const RunOptions& options) {
  const Settings settings = resolve_settings(options.settings, nullptr);
  if (!settings.device.folder)
    fail("give the device to run on: rustload run --device NAME (or RUSTLOAD_DEVICE=NAME), one read with rustload "
         "device add NAME ssh://... (rustload device list names those read; rustload emulator start starts an emulated "
         "one, --device emulator)");
  const std::unique_ptr<Device> device = settings_device(settings);
  // A device reached over SSH, which a host (and its copy) can be put on and run on.
  device->need_put();
  const fs::path dir = *device->folder();
  const DeviceRecord& record = *device->record();
  const SshTarget& target = *device->ssh();
  if (options.way != "preload" && options.way != "needed") fail("--way {}: give preload or needed", printable(options.way));
  static const std::regex variable("[A-Za-z_][A-Za-z0-9_]*");
  std::vector<std::pair<std::string, std::string>> env;
  for (const std::string& pair : options.env) {
    const auto equals = pair.find('=');
    const std::string name = pair.substr(0, equals);
    if (equals == std::string::npos || !std::regex_match(name, variable))
      fail("--env {}: give VAR=VALUE, VAR of letters, digits and '_'", printable(pair));
    if (name == "LD_PRELOAD" || name == "LD_DEBUG" || name == "LD_LIBRARY_PATH")
      fail("--env {}: rustload run sets {} itself, to start the launcher and see the host go on", name, name);
    env.emplace_back(name, pair.substr(equals + 1));
  }
  std::vector<std::string> host;
  if (!options.host_program.empty()) host.push_back(options.host_program);
  if (host.empty() && !options.args.empty()) fail("give the host program with --host PROGRAM before its arguments");
  host.insert(host.end(), options.args.begin(), options.args.end());
  if (host.empty()) {
    if (record.hosts.empty())
      fail("the device {} has no dynamic program to host the launcher (every program add read is static, and loads no "
           "libraries): give one with --host PROGRAM",
           record.name);
    host.push_back(record.hosts.front());
  }
  const std::string& program = host.front();
  if (program.empty() || program[0] != '/') fail("--host {}: give the program's absolute path on the device", printable(program));

  if (!options.core_dir.empty()) {
    fs::create_directories(options.core_dir);
    if (!fs::is_directory(options.core_dir)) fail("--core-dir {}: not a folder", printable(options.core_dir));
  }
  catch_interrupt();
  const auto connection = device->share_connection();
  ScratchDir scratch_holder("run", fs::temp_directory_path());
  const fs::path scratch = scratch_holder.path();
  const fs::path head_file = host_copy(dir, target, program, scratch, options.way == "needed");
  const std::vector<char> head = file_head(head_file);
  if (!is_elf(head)) fail("{} on the device {} is not an ELF program (a script?): give a dynamic program", printable(program), record.name);
  if (program_interpreter(head).empty())
    fail("{} is a static program: it loads no libraries, so the launcher cannot start in it; give a dynamic one "
         "(--host PROGRAM; the device's: {})",
         printable(program), record.hosts.empty() ? "none recorded" : fmt::format("{}", fmt::join(record.hosts, " ")));

  const std::string launcher = record.launcher_path;
  std::string nonce = fmt::format("rustload-run-{:08x}{:08x}", std::random_device{}(), std::random_device{}());
  std::string assignments;
  for (const auto& [name, value] : env) assignments += name + "=" + sh_quote(value) + " ";
  std::string words;
  std::string remote_host = program;
  std::string setup, cleanup;
  if (options.way == "needed") {
    // A copy of the host that needs the launcher, made here (the device has no patchelf).
    const fs::path needing = scratch / "host-needing-launcher";
    fs::copy_file(head_file, needing, fs::copy_options::overwrite_existing);
    Command patch;
    patch.argv = {"patchelf", "--add-needed", fs::path(launcher).filename().string(), needing.string()};
    output_of(patch);
    remote_host = "/tmp/." + nonce + "-" + fs::path(program).filename().string();
    Result sent = run_on_device(target, "cat > " + sh_quote(remote_host) + " && chmod 755 " + sh_quote(remote_host), needing);
    if (!sent.ok()) fail("cannot put the host's copy on {}: {}", target.label(), printable(sent.err));
    setup = "LD_LIBRARY_PATH=" + sh_quote(fs::path(launcher).parent_path().string()) + " ";
    cleanup = "; rm -f " + sh_quote(remote_host);
  } else {
    setup = "LD_PRELOAD=" + sh_quote(launcher) + " ";
  }
  words = sh_quote(remote_host);
  for (size_t i = 1; i < host.size(); ++i) words += " " + sh_quote(host[i]);
  // For a core, the host runs in a folder of its own, where the kernel writes `core` (or
  // core.PID); its name, or none with the size limit and core_pattern that explain why,
  // follows the mark NONCE-core. The folder stays while a core in it is to be fetched.
  const std::string core_work = "/tmp/." + nonce + "-core";
  std::string core_setup, core_report;
  if (!options.core_dir.empty()) {
    core_setup = "mkdir -m 700 " + sh_quote(core_work) + " && cd " + sh_quote(core_work) + " && ulimit -c unlimited && ";
    core_report = fmt::format(
        "; cd / && c= && for f in {0}/core {0}/core.[0-9]*; do [ -f \"$f\" ] && c=${{f##*/}} && break; done; "
        "[ -n \"$c\" ] || rm -rf {0}; echo \"{1}-core ${{c:-none}} $(ulimit -c) $(cat /proc/sys/kernel/core_pattern)\" >&2",
        sh_quote(core_work), nonce);
  }
  // The launcher must be there; the loader's debug lines tell that it was loaded and that
  // the host went on (their marks are taken out of what is shown).
  // First, that the device is still the one read (not reflashed since). The sha256 of the
  // library that runs, read there first, follows the mark NONCE-library.
  const std::string script = device->unchanged_guard(nonce + " changed") + fmt::format(
      "[ -f {0} ] || {{ echo \"{1} no-launcher\" >&2; exit 0; }}\n"
      "l=$(sha256sum {8} 2>/dev/null) || l=; echo \"{1}-library ${{l%% *}}\" >&2\n"
      "cd / && {{ {2}env {3}{4}LD_DEBUG=files {5} </dev/null 2>&1; }}; s=$?{6}{7}; echo \"{1} $s\" >&2",
      sh_quote(launcher), nonce, core_setup, assignments, setup, words, cleanup, core_report,
      sh_quote("/data/app/MAINAPP/lib/rustapp.so"));
  Command command;
  command.argv = ssh_argv(target, script);
  command.err = Command::Output::capture;
  command.timeout = std::chrono::seconds(options.timeout_seconds);
  statusf("Running", "{} on {} with the launcher {}", printable(fmt::format("{}", fmt::join(host, " "))), record.name,
          options.way == "preload" ? "preloaded" : "needed by a copy of it");
  Result result = run(command);
  if (interrupted()) fail("interrupted (Ctrl-C) while running on {}", target.label());
  std::string library_sha;
  if (const auto at = result.err.rfind(nonce + "-library "); at != std::string::npos) {
    const auto from = at + nonce.size() + 9;
    library_sha = result.err.substr(from, result.err.find('\n', from) - from);
  }
  // The result a program reads: what ran, whether it ran and the host went on, how the host ended.
  auto report = [&](const std::string& verdict, bool application_ran, bool host_went_on, const std::string& how,
                    std::optional<int> status) {
    if (options.format != MessageFormat::json) return;
    json_message({{"reason", "run-result"},
                  {"device", record.name},
                  {"host", program},
                  {"library_sha256", library_sha.empty() ? nlohmann::json(nullptr) : nlohmann::json(library_sha)},
                  {"verdict", verdict},
                  {"application_ran", application_ran},
                  {"host_went_on", host_went_on},
                  {"host_ended", how},
                  {"host_status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}});
  };
  if (result.timed_out) {
    report("timed out", false, false, fmt::format("stopped after {} s", options.timeout_seconds), std::nullopt);
    throw Failure(exit_verdict, fmt::format("the host did not end within {} s, and was stopped", options.timeout_seconds));
  }
  const auto marker = result.err.rfind(nonce + " ");
  if (marker == std::string::npos) run_on_device(target, "true");  // says why ssh failed, in one line
  if (marker == std::string::npos) fail("{} ended without saying how the host ended: {}", target.label(), printable(result.err));
  const std::string ended = result.err.substr(marker + nonce.size() + 1, result.err.find('\n', marker) - marker - nonce.size() - 1);
  if (ended == "changed") device->refuse_changed();
  if (ended == "no-launcher") report("no launcher", false, false, "not started", std::nullopt);
  if (ended == "no-launcher")
    throw Failure(exit_verdict, fmt::format("the device {} has no launcher at {}: rustload deploy --device {} --launcher "
                                            "installs it",
                                            record.name, launcher, record.name));

  static const std::regex debug_line("^ *[0-9]+:\t(.*)$");
  bool launcher_in = false, went_on = false;
  std::string launcher_said;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, debug_line)) {
      const std::string what = match[1];
      if (what.rfind("calling init: ", 0) == 0 && what.find(fs::path(launcher).filename().string()) != std::string::npos)
        launcher_in = true;
      if (what.rfind("transferring control: ", 0) == 0) went_on = true;
      continue;
    }
    // The launcher's own messages, before the host goes on, say why the application did not start.
    if (!went_on && launcher_in && (line.rfind("Error: ", 0) == 0 || line.rfind("Error locating symbol: ", 0) == 0)) {
      if (launcher_said.empty()) launcher_said = line;
      show_line(options, "launcher", line);
      continue;
    }
    show_line(options, went_on ? "host" : launcher_in ? "application" : "loader", line);
  }
  const int status = std::stoi(ended);
  // The device's sh says 128+N for a host that signal N ended.
  const std::string how = status > 128 && status < 160
                              ? fmt::format("killed by {} (status {})", signal_name(status - 128), status)
                              : fmt::format("exit status {}", status);
  if (options.format == MessageFormat::human) fmt::print("host ended: {}\n", how);
  if (!options.core_dir.empty() && status > 128 && status < 160)
    fetch_core(target, record.name, result.err, nonce, core_work, program, options.core_dir, options.format);
  std::fflush(stdout);
  const bool application_ran = launcher_in && launcher_said.empty();
  report(!launcher_in ? "launcher not loaded" : !went_on ? "host did not go on" : !launcher_said.empty() ? "application did not start" : "ran",
         application_ran, went_on, how, status);
  if (!launcher_in)
    throw Failure(exit_verdict, fmt::format("the launcher was never in {}: the loader did not take it (its line, if it "
                                            "wrote one, is above), so the application did not run",
                                            printable(program)));
  if (!went_on)
    throw Failure(exit_verdict, fmt::format("the host ended ({}) before going on: the application (or the launcher) "
                                            "ended the process",
                                            how));
  if (!launcher_said.empty())
    throw Failure(exit_verdict, fmt::format("the launcher did not start the application: {} (rustload deploy puts it at "
                                            "/data/app/MAINAPP/lib/rustapp.so)",
                                            printable(launcher_said)));
  statusf("Finished", "the application ran and the host went on (then ended with {}, its own)", how);
  return exit_ok;
}

}  // namespace

void add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand(
      "run", "Starts a host program on a device read over SSH with the launcher preloaded (or needed), and shows the "
             "application's output, the host's own output apart from it, and how the host ended. Exit status 0 when "
             "the application ran and the host went on, 1 otherwise, 3 when the device cannot be reached.");
  add_device_options(sub, options->settings, false);
  sub->add_option("--env", options->env, "VAR=VALUE in the host's environment (again for more)");
  sub->add_option("--way", options->way, "preload (LD_PRELOAD, the default) or needed (a copy of the host that needs the launcher)");
  sub->add_option("--host", options->host_program, "PROGRAM on the device (default: the first host device add recorded)");
  sub->add_option("ARGS", options->args, "the host's arguments, after --: rustload run --device NAME --host PROGRAM -- ARGS...");
  sub->add_option("--core-dir", options->core_dir,
                  "run the host with core dumps on and, when a signal kills it, fetch its core here as PROGRAM.core "
                  "(for rustload debug)");
  sub->add_option("--timeout", options->timeout_seconds, "seconds the host may run (default 60)")->check(CLI::Range(1, 86400));
  add_message_format_option(sub, options->format);
  on_run(sub, [options] { return with_json_failures(options->format, [&] { return run_on(*options); }); });
}

}  // namespace rustload
