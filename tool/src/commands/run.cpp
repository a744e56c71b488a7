// rustload run --device NAME: starts a host program on a device read over SSH with the
// launcher preloaded (or needed by a copy of the host), and shows the application's
// output, the host's own output apart from it, and how the host ended. With --core-dir, the
// host runs with core dumps on, in a folder of its own under /tmp, and the core of a host
// killed by a signal is fetched back for rustload debug.
#include "../cache.h"
#include "../commands.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../elf_facts.h"
#include "../host_output.h"
#include "../output.h"
#include "../scratch.h"
#include "../process.h"
#include "../sandbox.h"
#include "../settings.h"
#include "../ssh.h"

#include <fmt/ranges.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

// How long the host has to end after SIGTERM, before SIGKILL.
constexpr std::chrono::milliseconds stop_grace{3000};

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
  fmt::print("core: {} (rustload debug --device {} {} reads it, with the library deploy sent last)\n", printable(kept.string()), device,
             printable(kept.string()));
}

// Which library the device holds at the fixed path, and whether it is the build deploy
// sent last from here.
void say_library(const std::string& sha256, const std::optional<DeployedBuild>& deployed) {
  if (sha256 == "none") {
    fmt::print("library: none at {}\n", fixed_app_path);
  } else if (sha256 == "unknown") {
    fmt::print("library: {} (its sha256 cannot be read there: the device has no sha256sum)\n", fixed_app_path);
  } else if (deployed && deployed->sha256 == sha256) {
    fmt::print("library: {} sha256 {}, build-id {}, the one rustload deploy sent last ({})\n", fixed_app_path, sha256,
               deployed->build_id.empty() ? "none" : deployed->build_id, printable(deployed->library.string()));
  } else {
    fmt::print("library: {} sha256 {}, {}\n", fixed_app_path, printable(sha256),
               deployed ? fmt::format("not the one rustload deploy sent last (sha256 {}, {})", deployed->sha256,
                                      printable(deployed->library.string()))
                        : "no deploy to this device is recorded here");
  }
  std::fflush(stdout);
}

// "stopped by rustload's SIGTERM (status 143)", from the status the device's sh gave.
std::string stopped_as(const std::string& err, size_t marker, const std::string& nonce) {
  const std::string ended = err.substr(marker + nonce.size() + 1, err.find('\n', marker) - marker - nonce.size() - 1);
  const int signal = signal_of_status(std::atoi(ended.c_str()));
  if (signal) return fmt::format("stopped by rustload's {} (status {})", signal_name(signal), ended);
  return fmt::format("exit status {}, as it was being stopped", printable(ended));
}

int run_on(const RunOptions& options) {
  // A device reached over SSH, which a host (and its copy) can be put on and run on.
  const std::unique_ptr<Device> device = device_to_change(options.settings, "to run on", "rustload run");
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
  // The launcher and the host must be there. The host runs in a session (and process
  // group) of its own, whose number follows the mark NONCE-group, so that Ctrl-C and
  // --timeout end it and all it started there; the library at the fixed path is named by
  // its sha256 (NONCE-library). Every mark goes to standard error, the host's lines to
  // standard output; the loader's debug lines tell that the launcher was loaded and that
  // the host went on (their marks are taken out of what is shown).
  // First, that the device is still the one read (not reflashed since). The sha256 of the
  // library that runs, read there first, follows the mark NONCE-library.
  const std::string script = device->unchanged_guard(nonce + " changed") + fmt::format(
      "[ -f {0} ] || {{ echo \"{1} no-launcher\" >&2; exit 0; }}\n"
      "[ -f {8} ] && [ -x {8} ] || {{ echo \"{1} no-host\" >&2; exit 0; }}\n"
      "l=none; [ -f {9} ] && l=$(sha256sum {9} 2>/dev/null) && l=${{l%% *}}; echo \"{1}-library ${{l:-unknown}}\" >&2\n"
      "exec 3>&2; s=setsid; command -v setsid >/dev/null || s=\n"
      "cd / && {2}{{ $s sh -c 'echo \"{1}-group $$ ${{0:+group}}\" >&3; exec \"$@\" 3>&-' \"$s\" env {3}{4}LD_DEBUG=files "
      "{5} </dev/null 2>&1 & wait $!; }}; s=$?{6}{7}; echo \"{1} $s\" >&2",
      sh_quote(launcher), nonce, core_setup, assignments, setup, words, cleanup, core_report, sh_quote(program),
      sh_quote(fixed_app_path));
  const std::optional<DeployedBuild> deployed = last_deployed(dir);

  HostReader reader(fs::path(launcher).filename().string());
  auto show = [&](const std::string& line) {
    const LineSource source = reader.read(line);
    static const std::map<LineSource, const char*> names{
        {LineSource::loader, "loader"},           {LineSource::loader_error, "loader"},
        {LineSource::setup_error, "loader"},      {LineSource::launcher, "launcher"},
        {LineSource::application, "application"}, {LineSource::host, "host"}};
    if (source == LineSource::loader_mark) return;
    show_line(options, names.at(source), line);
    std::fflush(stdout);
  };
  int group = 0;
  bool whole_group = false;
  std::string library_sha;  // "none", "unknown" or the sha256 of the library there
  auto read_mark = [&](const std::string& line) {
    if (line.rfind(nonce + "-group ", 0) == 0) {
      std::istringstream said(line.substr(nonce.size() + 7));
      said >> group;
      std::string kind;
      said >> kind;
      whole_group = kind == "group";
    } else if (line.rfind(nonce + "-library ", 0) == 0) {
      library_sha = line.substr(nonce.size() + 9);
      if (options.format == MessageFormat::human) say_library(library_sha, deployed);
    }
  };
  // Ctrl-C or the time limit: the host is ended on the device, and its lines read to the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  std::optional<Stopped> stopped;
  std::optional<std::chrono::steady_clock::time_point> stop_asked;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  bool timed_out = false;
  Command command;
  command.argv = ssh_argv(target, script);
  command.err = Command::Output::capture;
  command.own_group = true;  // Ctrl-C is ours to act on: ssh keeps reading while the host is ended
  command.on_output_line = show;
  command.on_error_line = read_mark;
  command.on_tick = [&](int ssh_group) {
    const auto now = std::chrono::steady_clock::now();
    if (!stop_asked && (interrupted() || now >= deadline)) {
      stop_asked = now;
      timed_out = !interrupted();
    }
    // The host's process group is named as it starts: waited for a little while.
    if (stop_asked && !stopped && (group != 0 || now - *stop_asked > std::chrono::seconds(3))) {
      if (group == 0) {
        stopped = Stopped::not_checked;  // not started yet: ending ssh is enough
        kill(-ssh_group, SIGTERM);
      } else {
        statusf("Stopping", "the host on {} ({}; its process group {}): SIGTERM, then SIGKILL after {} s",
                target.label(), timed_out ? fmt::format("--timeout {} s", options.timeout_seconds) : "Ctrl-C",
                group, stop_grace.count() / 1000);
        stopped = stop_on_device(target, group, whole_group, stop_grace);
      }
      stopped_at = std::chrono::steady_clock::now();
    }
    // What the host wrote is read to its end; a connection that stays open past it is cut.
    if (stopped_at && std::chrono::steady_clock::now() - *stopped_at > std::chrono::seconds(5)) kill(-ssh_group, SIGKILL);
  };
  catch_interrupt();
  statusf("Running", "{} on {} with the launcher {}", printable(fmt::format("{}", fmt::join(host, " "))), record.name,
          options.way == "preload" ? "preloaded" : "needed by a copy of it");
  Result result = run(command);
  if (!result.out.empty() && result.out.back() != '\n') show(result.out.substr(result.out.rfind('\n') + 1));

  // The result a program reads: what ran, whether it ran and the host went on, how the host ended.
  auto report = [&](const std::string& verdict, bool application_ran, bool host_went_on, const std::string& how,
                    std::optional<int> status) {
    if (options.format != MessageFormat::json) return;
    const bool known = library_sha.size() == 64;
    json_message({{"reason", "run-result"},
                  {"device", record.name},
                  {"host", program},
                  {"library_sha256", known ? nlohmann::json(library_sha) : nlohmann::json(nullptr)},
                  {"library_deployed_last", known && deployed ? nlohmann::json(deployed->sha256 == library_sha)
                                                              : nlohmann::json(nullptr)},
                  {"verdict", verdict},
                  {"application_ran", application_ran},
                  {"host_went_on", host_went_on},
                  {"host_ended", how},
                  {"host_status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}});
  };
  const auto marker = result.err.rfind(nonce + " ");
  if (stopped) {
    const std::string why = timed_out ? fmt::format("the host was still running after --timeout {} s", options.timeout_seconds)
                                      : "interrupted (Ctrl-C)";
    const std::string how = stopped == Stopped::by_sigterm    ? "ended on the device by SIGTERM, and is gone"
                            : stopped == Stopped::by_sigkill  ? "ended on the device by SIGKILL (SIGTERM did not end it), and is gone"
                            : stopped == Stopped::already_gone ? "it had ended on the device"
                                                               : "";
    const std::string ended_as = marker != std::string::npos ? stopped_as(result.err, marker, nonce) : "stopped";
    if (marker != std::string::npos && options.format == MessageFormat::human) fmt::print("host ended: {}\n", ended_as);
    report(timed_out ? "timed out" : "interrupted", reader.observation.launcher_in, reader.observation.went_on, ended_as,
           std::nullopt);
    std::fflush(stdout);
    if (stopped == Stopped::still_there)
      fail("{}: the host's process group {} is still there on {} after SIGTERM and SIGKILL: end it there", why, group,
           target.label());
    if (how.empty())
      fail("{}: whether the host is still running on {} could not be checked{}", why, target.label(),
           group ? fmt::format(" (its process group is {})", group) : " (it had not started)");
    throw Failure(timed_out ? exit_verdict : exit_interrupted, fmt::format("{}: {}", why, how));
  }
  if (marker == std::string::npos) run_on_device(target, "true");  // says why ssh failed, in one line
  if (marker == std::string::npos) fail("{} ended without saying how the host ended: {}", target.label(), printable(result.err));
  const std::string ended = result.err.substr(marker + nonce.size() + 1, result.err.find('\n', marker) - marker - nonce.size() - 1);
  if (ended == "changed") device->refuse_changed();
  if (ended == "no-launcher") report("no launcher", false, false, "not started", std::nullopt);
  if (ended == "no-launcher")
    throw Failure(exit_verdict, fmt::format("the device {} has no launcher at {}: rustload deploy --device {} --launcher "
                                            "installs it",
                                            record.name, launcher, record.name));
  if (ended == "no-host")
    fail("{} is not a program on the device {} (it is gone, or not executable): give another with --host PROGRAM "
         "(rustload device add {} reads its programs again)",
         printable(program), record.name, record.name);

  reader.ended(std::stoi(ended));
  const Observation& seen = reader.observation;
  const std::string how = seen.signal ? fmt::format("killed by {} (status {})", signal_name(seen.signal), seen.exit_status)
                                      : fmt::format("exit status {}", seen.exit_status);
  if (options.format == MessageFormat::human) fmt::print("host ended: {}\n", how);
  if (!options.core_dir.empty() && seen.signal)
    fetch_core(target, record.name, result.err, nonce, core_work, program, options.core_dir, options.format);
  std::fflush(stdout);
  const Verdict verdict = judge(seen);
  // The result's verdict in one word or a few, for a program to compare.
  const char* verdict_word = [&] {
    switch (verdict.kind) {
      case VerdictKind::ran: return "ran";
      case VerdictKind::panicked: return "panicked";
      case VerdictKind::launcher_refused: return "application did not start";
      case VerdictKind::launcher_absent: return "launcher not loaded";
      default: return seen.went_on ? "killed" : "host did not go on";
    }
  }();
  report(verdict_word, seen.launcher_in && seen.launcher_said.empty() && !seen.panicked, seen.went_on, how,
         seen.exit_status);
  switch (verdict.kind) {
    case VerdictKind::ran:
      statusf("Finished", "the application ran and the host went on (then ended with {}, its own)", how);
      return exit_ok;
    case VerdictKind::launcher_refused:
      throw Failure(exit_verdict, fmt::format("the launcher did not start the application: {} (rustload deploy puts it "
                                              "at /data/app/MAINAPP/lib/rustapp.so)",
                                              printable(seen.launcher_said)));
    case VerdictKind::launcher_absent:
      throw Failure(exit_verdict, fmt::format("the launcher was never in {}: the loader did not take it (its line, if "
                                              "it wrote one, is above), so the application did not run",
                                              printable(program)));
    default:
      if (!seen.went_on && !seen.panicked)
        throw Failure(exit_verdict, fmt::format("the host ended ({}) before going on: the application (or the "
                                                "launcher) ended the process",
                                                how));
      throw Failure(exit_verdict, fmt::format("the application did not run as it should: {}", verdict.text));
  }
}

}  // namespace

void add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand(
      "run", "Starts a host program on a device read over SSH with the launcher preloaded (or needed), and shows the "
             "application's output and the host's own output apart from it as they come, which library it started, "
             "and how the host ended. Ctrl-C and --timeout end the host on the device (its process group: SIGTERM, "
             "then SIGKILL) and check that it is gone.\n\nExit status: 0 the application ran and the host went on; "
             "1 it did not, or the host was still running at --timeout (and was ended); 2 the run could not be set up "
             "or checked (no such host, or the host could not be confirmed gone); 3 the device cannot be reached; 130 "
             "interrupted by Ctrl-C (the host ended).");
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
