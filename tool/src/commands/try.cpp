// rustload try [LIB]: starts the application library on the emulated ARM926 (qemu-arm
// -cpu arm926) at its fixed path in the sandbox, through the armel launcher, three ways:
//   preload  a program of the device's kind, with the launcher preloaded (LD_PRELOAD)
//   needed   a copy of that program made to need the launcher (patchelf --add-needed)
//   dlopen   our try_host, which dlopen()s the launcher and calls app_start again
// and says, for each way, what the application wrote and what happened, in words.
#include "../backtrace.h"
#include "../cache.h"
#include "../build.h"
#include "../checker.h"
#include "../commands.h"
#include "../device_record.h"
#include "../host_output.h"
#include "../old_device.h"
#include "../output.h"
#include "../scratch.h"
#include "../paths.h"
#include "../process.h"
#include "../rules.h"
#include "../sandbox.h"
#include "../ssh.h"

#include <elf_file.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <csignal>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

// The names that --hosts and --gdb are checked against. The members of TryRun treat any name other
// than preload and needed as dlopen, so a new way needs its own branch there too.
const std::vector<std::string> all_ways{"preload", "needed", "dlopen"};

struct Options : SettingFlags {
  std::vector<std::string> positionals;  // LIB, then (with --host) the host's arguments after --
  std::string library;
  std::optional<std::string> manifest_path;  // with no LIB: the crate built first (and --rust)
  std::string hosts = "preload,needed,dlopen";
  int timeout = 10;
  std::vector<std::string> env;
  std::vector<std::string> files;  // SRC:DEST, put into the device's root for the run
  std::vector<std::string> host;  // the user's own host program and its arguments
  std::string gdb_way;
  std::string launcher, dlopen_host;
  std::vector<std::string> debug_dirs;
  std::string core_dir;
  bool no_check = false;
};

// What a run is started on, worked out once from the options.
struct Target {
  std::vector<std::string> ways;
  fs::path app;                     // the library, absolute
  std::string app_as_given;
  fs::path sysroot;                 // qemu-arm -L: the device's root
  std::optional<Glibc> glibc;       // an old device's (none: the toolchain's own)
  std::optional<DeviceRecord> device;
  fs::path device_dir;
  fs::path host;                    // what the preload way starts (empty: no such host)
  std::vector<std::string> host_args;
  bool loader_tells = false;        // the loader's LD_DEBUG lines tell what the host did
  bool own_program = false;         // the device's or the user's own program: its exit is its own
  std::string host_text, copy_text, dlopen_text;
  std::vector<fs::path> shared, hidden;
  std::vector<std::string> guest_env;  // VAR=VALUE for the guest (qemu-arm -E)
  std::vector<std::pair<fs::path, std::string>> files;  // a file here at a path on the device
  fs::path launcher, dlopen_host;
  std::vector<fs::path> debug_dirs;
  fs::path core_dir;                // where the emulator's core of a way that crashed is kept (empty: none)
  int timeout = 10;
};

// The comma added at the end closes the last name, so no extra step is needed after the loop.
// Empty pieces are dropped: "preload, dlopen" gives two names, and "," gives an empty list, which
// try_command refuses.
std::vector<std::string> split_ways(const std::string& text) {
  std::vector<std::string> ways;
  std::string way;
  for (char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!way.empty()) ways.push_back(way);
      way.clear();
    } else {
      way += c;
    }
  }
  return ways;
}

// The pattern must match the whole name, so an empty name, as in "=x", is refused as well.
bool is_variable_name(const std::string& name) {
  static const std::regex rule("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(name, rule);
}

// Whether the file is shorter than its loadable segments say (a copy cut short), and how long they say.
std::optional<std::pair<uint64_t, uint64_t>> cut_short(const fs::path& file) {
  std::string error;
  check::ElfFile elf = check::ElfFile::open_path(file.string(), error);
  // A file that libelf cannot open as ELF gives no answer, and the caller falls back to its
  // general text.
  if (!elf.elf()) return std::nullopt;
  size_t count = 0;
  if (elf_getphdrnum(elf.elf(), &count) != 0) return std::nullopt;
  // The end is the furthest byte of the file that a loadable segment takes. With segments at
  // offset 0 of 20480 bytes and at 24576 of 4096 bytes, it is 28672. A file of 20480 bytes then
  // gives the pair 20480 and 28672, and one of 28672 bytes gives nothing.
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.elf(), static_cast<int>(i), &header) && header.p_type == PT_LOAD)
      end = std::max<uint64_t>(end, header.p_offset + header.p_filesz);
  }
  const uint64_t size = fs::file_size(file);
  if (end > size) return std::pair{size, end};
  return std::nullopt;
}

// The second half of a verdict: what the signal usually means for an application on this CPU and
// what to do about it. try_way puts the signal's name and exit status before it.
std::string describe_signal(int signal, const Target& target) {
  switch (signal) {
    // Reading a mapped page that lies past the end of its file raises SIGBUS, so a library cut
    // short is looked for first. Only when the file has its full length does the text turn to the
    // other causes.
    case SIGBUS:
      if (auto shorter = cut_short(target.app))
        return fmt::format("a bus error: the library file is shorter than its segments say ({} of {} bytes: cut short "
                           "while copying: copy it again and compare checksums)",
                           shorter->first, shorter->second);
      return "a bus error: the application used memory no longer there, most likely its own code unmapped under a "
             "thread, signal handler or exit handler it left when the launcher closed it (link it with -z nodelete, as "
             "rustload build does, or start it with the kit, rustload_app::main!), or made a misaligned memory access "
             "(an ARMv5TE core needs aligned ones: look at packed structures and pointer casts)";
    case SIGILL:
      return "the application executed an instruction the ARMv5TE core lacks (it was built for a newer ARM "
             "architecture, such as ARMv7): build it for armv5te-unknown-linux-gnueabi (Rust) or with -march=armv5te "
             "-mfloat-abi=soft (C, C++)";
    case SIGSEGV:
      return "a segmentation fault: the application used memory it does not own (a null, dangling or wild pointer, or "
             "a stack overflow)";
    case SIGABRT:
      return "the application aborted: a Rust panic that cannot unwind out of rust_load, a failed assertion or an "
             "uncaught C++ exception (its message, if it wrote one, is above)";
    case SIGFPE: return "an arithmetic fault, such as an integer division by zero";
    case SIGKILL: return "killed from outside the process, as the kernel does when memory runs out";
    case SIGPIPE:
      return "the application wrote to a pipe or socket whose reader had gone, and the host keeps SIGPIPE's default "
             "action, which ends the process (a Rust program ignores SIGPIPE before main; a host does not): in Rust, "
             "rustload_app::main!(run) makes such a write fail with EPIPE (BrokenPipe) instead; in C or C++, block "
             "SIGPIPE on the threads that write (pthread_sigmask), or send with MSG_NOSIGNAL";
    default: return "the process was ended by this signal";
  }
}

// The checker's report on the library, as it prints it, into `shown`; and its first error
// with how many more there are (empty: none).
std::string checker_finding(const Target& target, const Device& device, const std::string& device_options,
                            std::string& shown) {
  const CheckReport report = check_libraries(device, {target.app_as_given});
  shown += fmt::format("--- rustload-check {}{}\n", device_options, printable(target.app_as_given));
  std::istringstream lines(device_note_text(report) + findings_text(report));
  for (std::string line; std::getline(lines, line);) shown += "  " + printable(line) + "\n";
  shown += fmt::format("  (rustload-check exit status {})\n", report.will_start() ? 0 : 1);
  const check::Finding* error = report.first_error();
  if (!error) return "";
  std::string first = printable(error->message);
  const size_t errors = report.errors();
  if (errors == 2) first += " (and 1 more error)";
  if (errors > 2) first += fmt::format(" (and {} more errors)", errors - 1);
  return first;
}

// A file that cannot be opened reads as empty text, so a way that left no report is treated like
// one that reported nothing.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares whole lines, so that a longer line which merely contains the words does not count as
// the report.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);)
    if (each == line) return true;
  return false;
}

// The outcome of one way: the text to show, the verdict alone, which run_ways' caller compares
// between two devices, and whether the way counts as good.
struct WayRun {
  std::string transcript;
  std::string verdict;
  bool ok = false;
};

class TryRun {
 public:
  // `core_work`: the emulator's working folder, in the folder cores are kept in (or empty).
  TryRun(const Target& target, const fs::path& work, std::string finding, fs::path core_work = {})
      : target_(target), work_(work), finding_(std::move(finding)), core_work_(std::move(core_work)) {}

  // The emulated device's command for one way.
  std::vector<std::string> way_command(const std::string& way, const std::vector<std::string>& emulator_extra) const {
    const Sandbox box = sandbox();
    std::vector<std::string> command = emulator_program(box);
    command.insert(command.end(), {"-cpu", "arm926", "-L", emulator_root(box, target_.sysroot)});
    command.insert(command.end(), emulator_extra.begin(), emulator_extra.end());
    if (target_.loader_tells && way != "dlopen") command.insert(command.end(), {"-E", "LD_DEBUG=files"});
    for (const auto& variable : target_.guest_env) command.insert(command.end(), {"-E", variable});
    const std::string launcher = (work_ / "lib" / "librustload.so").string();
    if (way == "preload") {
      command.insert(command.end(), {"-E", "LD_PRELOAD=" + launcher, target_.host.string()});
      command.insert(command.end(), target_.host_args.begin(), target_.host_args.end());
    } else if (way == "needed") {
      command.insert(command.end(), {"-E", "LD_LIBRARY_PATH=" + (work_ / "lib").string(),
                                     (work_ / "host-needing-launcher").string()});
      command.insert(command.end(), target_.host_args.begin(), target_.host_args.end());
    } else {
      command.insert(command.end(), {(work_ / "try_host").string(), launcher});
    }
    return command;
  }

  Sandbox sandbox() const {
    // The device's root is the emulated programs' whole world: the old device's, or the
    // device's own files, and the files --file puts there.
    Sandbox box{.app = target_.app, .shared = target_.shared, .hidden = target_.hidden, .device_root = target_.sysroot,
                .files = target_.files};
    box.shared.push_back(target_.sysroot);
    box.shared.push_back(work_);
    if (!core_work_.empty()) {
      // qemu-arm writes its core of the guest in its working folder (and the machine may
      // write one of qemu-arm itself there, which goes with the folder).
      box.writable.push_back(core_work_);
      box.cwd = core_work_;
    }
    return box;
  }

  // The program a way starts, as the sandbox and gdb see it.
  fs::path way_program(const std::string& way) const {
    if (way == "preload") return target_.host;
    if (way == "needed") return work_ / "host-needing-launcher";
    return work_ / "try_host";
  }

  std::string way_text(const std::string& way) const {
    if (way == "preload") return target_.host_text + " with the launcher preloaded";
    if (way == "needed") return "a copy of " + target_.copy_text + " that needs the launcher (patchelf --add-needed)";
    return target_.dlopen_text;
  }

  // The dlopen way starts the application twice, each start given --timeout.
  int way_timeout(const std::string& way) const { return way == "dlopen" ? 2 * target_.timeout : target_.timeout; }

  WayRun try_way(const std::string& way) const {
    WayRun result;
    std::string& out = result.transcript;
    out += fmt::format("--- {}: {}\n", way, way_text(way));
    const fs::path report = work_ / (way + ".report");
    Result ran = run({.argv = sandboxed(sandbox(), way_command(way, {})),
                      .out = Command::Output::capture,
                      .err = Command::Output::capture,
                      // Ctrl-C ends the way's whole sandbox at once.
                      .on_tick = [](int group) {
                        if (interrupted()) kill(-group, SIGKILL);
                      },
                      .timeout = std::chrono::seconds(way_timeout(way)),
                      .write_files = {{3, report}}});
    if (interrupted()) throw Failure(exit_interrupted, fmt::format("stopped by SIGINT (Ctrl-C): the {} way was ended", way));
    std::string reported = read_file(report);
    const std::optional<fs::path> core = keep_core(way);

    HostReader reader;
    reader.observation.exit_is_its_own = target_.own_program && way != "dlopen";
    std::istringstream out_lines(ran.out);
    for (std::string line; std::getline(out_lines, line);) {
      reader.read(line);
      out += "  application stdout: " + printable(line) + "\n";
    }
    std::istringstream err_lines(ran.err);
    for (std::string line; std::getline(err_lines, line);) {
      const std::string shown = printable(line);
      if (line.rfind("qemu: uncaught target signal ", 0) == 0) {
        out += "  emulator: " + shown + "\n";
        continue;
      }
      switch (reader.read(line)) {
        case LineSource::loader_mark: break;  // the loader's LD_DEBUG lines tell what the host did; not shown
        case LineSource::launcher: out += "  launcher: " + shown + "\n"; break;
        case LineSource::setup_error: out += "  emulator or sandbox: " + shown + "\n"; break;
        case LineSource::loader_error: out += "  loader: " + shown + "\n"; break;
        default: out += "  application stderr: " + shown + "\n";
      }
    }
    if (ran.out.empty() && ran.err.empty()) out += "  (nothing written on stdout or stderr)\n";
    std::istringstream report_lines(reported);
    for (std::string line; std::getline(report_lines, line);) reader.read_report(line);
    reader.ended(ran.exit_code, ran.signal);
    Observation& seen = reader.observation;
    seen.timed_out = ran.timed_out;

    const Verdict judged = judge(seen);
    std::string& verdict = result.verdict;
    verdict = judged.text;
    result.ok = judged.ok;
    if (judged.kind == VerdictKind::timed_out) {
      // The dlopen way starts the application twice: in dlopen, under the loader's lock,
      // then by app_start, called again, with no lock held.
      const bool second_start = has_line(reported, "launcher loaded");
      std::string where = second_start ? "app_start, called again, waits for it" : "the host's load waits for it";
      std::string advice = "An entry must return: leave long work to a thread of its own, or give a longer --timeout "
                           "if a start takes that long";
      if (way == "dlopen" && !second_start)
        advice += "; and do not wait for new threads there (this host holds the loader's lock while rust_load runs, "
                  "and a new thread waits for it when it first uses a thread-local with a destructor, or calls dlopen, "
                  "dlsym or dladdr); in Rust, rustload_app::main!(run), and for C++, rustload-c++, register "
                  "thread-local destructors without that lock";
      verdict = fmt::format("still waiting after {} s (--timeout {}{}): rust_load has not returned, and {}. {}. The "
                            "run was ended, its whole sandbox killed",
                            way_timeout(way), target_.timeout, way == "dlopen" ? " for each of its two starts" : "",
                            where, advice);
    } else if (judged.kind == VerdictKind::killed) {
      verdict += ": " + describe_signal(seen.signal, target_);
      if (seen.signal != SIGKILL) {
        if (core)
          out += fmt::format("  core: {} (rustload debug --device NAME {} LIB reads it)\n", printable(core->string()),
                             printable(core->string()));
        Backtrace trace = backtrace_of_way(way);
        if (!trace.frames.empty() || !trace.problem.empty()) {
          out += format_backtrace(trace, "  ");
          if (auto where = where_in_application(trace)) verdict += "; " + *where;
        }
      }
    } else if (judged.kind == VerdictKind::ended_before) {
      std::string first = reported.substr(0, reported.find('\n'));
      if (first.rfind("cannot load the launcher", 0) == 0 || first.rfind("the launcher exports no", 0) == 0)
        verdict = "our host could not use the launcher: " + printable(first);
    }
    if (!result.ok && !finding_.empty()) verdict += "; rustload-check found: " + finding_;
    out += fmt::format("  {} verdict: {}\n", way, verdict);
    return result;
  }

  // The core qemu-arm wrote of the way's guest (qemu_PROG_DATE_PID.core), kept as WAY.core.
  std::optional<fs::path> keep_core(const std::string& way) const {
    // No working folder means that no cores were asked for.
    if (core_work_.empty()) return std::nullopt;
    std::optional<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(core_work_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qemu_", 0) != 0 || entry.path().extension() != ".core") continue;
      // The new name lies in the parent of the working folder, so a rename is enough and a large
      // core is not copied. A WAY.core left by an earlier run is replaced.
      kept = target_.core_dir / (way + ".core");
      fs::rename(entry.path(), *kept);
    }
    return kept;
  }

  // What gdb-multiarch needs to start `way` again under the emulator's GDB stub.
  BacktraceRequest gdb_request(const std::string& way) const {
    // The library, launcher, sandbox and root are the ones of the judged run, so addresses and
    // files in gdb fit what the user saw.
    BacktraceRequest request;
    request.sysroot = target_.sysroot;
    request.program = way_program(way);
    request.library = target_.app;
    request.launcher = work_ / "lib" / "librustload.so";
    request.debug_dirs = target_.debug_dirs;
    request.work = work_;
    request.sandbox = sandbox();
    // The function holds this object's address and a copy of the way's name. The request must
    // therefore not be used after the TryRun is gone.
    request.command = [this, way](const std::vector<std::string>& emulator_extra) {
      return way_command(way, emulator_extra);
    };
    return request;
  }

  // The way started again under the emulator's GDB stub, stopped where the signal came.
  Backtrace backtrace_of_way(const std::string& way) const {
    BacktraceRequest request = gdb_request(way);
    // The second run has gdb to start and symbols to read as well, so it gets 30 s on top of the
    // way's own limit: 40 s with the default of 10.
    request.timeout = std::chrono::seconds(target_.timeout + 30);
    return backtrace_under_gdb(request);
  }

  // Stops `way` at its start and waits for the user's gdb-multiarch.
  int wait_for_gdb(const std::string& way) const {
    BacktraceRequest request = gdb_request(way);
    fmt::print("--- {}: {}, stopped at its start for gdb-multiarch\n", way, way_text(way));
    // Flushed before the wait, so that the user sees which way is stopped while the command sits
    // there.
    std::fflush(stdout);
    Result ran = run_for_gdb(request);
    fmt::print("  {} ended: {}\n", way, ran.describe());
    // The program's own end decides the status here; no verdict is worked out for a way run by
    // hand in gdb.
    return ran.ok() ? exit_ok : exit_verdict;
  }

 private:
  // Held by reference, so the Target must outlive this object.
  const Target& target_;
  fs::path work_;
  std::string finding_;
  fs::path core_work_;
};

// Copies what the ways need into `work`: the launcher under the name hosts need it by,
// the host made to need it, our dlopen host.
void prepare_work(const Target& target, const fs::path& work) {
  fs::create_directories(work / "lib");
  fs::copy_file(target.launcher, work / "lib" / "librustload.so");
  // A device without a dynamic program leaves the host empty, and then there is nothing to patch.
  // The copy is otherwise made whichever ways were asked for.
  if (!target.host.empty()) {
    fs::copy_file(target.host, work / "host-needing-launcher");
    // copy_file keeps the permissions, and patchelf rewrites the file in place, so a host that was
    // read-only on the device must be made writable first.
    fs::permissions(work / "host-needing-launcher", fs::perms::owner_write, fs::perm_options::add);
    output_of({.argv = {"patchelf", "--add-needed", "librustload.so", (work / "host-needing-launcher").string()}});
  }
  fs::copy_file(target.dlopen_host, work / "try_host");
}

std::map<std::string, WayRun> run_ways(const Target& target, const std::string& finding, bool show, int& good) {
  ScratchDir work("try");  // in /tmp: LD_PRELOAD cannot name a path with spaces or colons
  prepare_work(target, work.path());
  std::optional<TemporaryDir> core_work;
  if (!target.core_dir.empty()) core_work.emplace(target.core_dir, ".emulator");
  TryRun runner(target, work.path(), finding, core_work ? core_work->path() : fs::path());
  std::map<std::string, WayRun> runs;
  good = 0;
  for (const std::string& way : target.ways) {
    WayRun ran = runner.try_way(way);
    if (show) {
      fmt::print("{}", ran.transcript);
      std::fflush(stdout);
    }
    if (ran.ok) ++good;
    runs[way] = std::move(ran);
  }
  return runs;
}

// Sets up the default-device part of a target: an old device, or at the toolchain's own
// glibc the toolchain's sysroot with Debian's dash.
void on_glibc(Target& target, const Device& old) {
  const Glibc glibc = old.glibc();
  if (old.hosts().empty()) {
    target.sysroot = old.root();
    // Its real path, the one the sandbox shares (the cache may be a link to another).
    const fs::path debian = fs::canonical(debian_hosts());
    target.shared.push_back(debian);
    target.host = debian / "bin" / "dash";
    // dash reads its own maps with builtins alone and says on fd 3 whether the launcher
    // is mapped in it, and that it went on: a preload the loader ignored runs it all the same.
    target.host_args = {"-c",
                        "while read -r line; do case $line in */librustload.so) echo \"launcher in the process\" >&3; "
                        "break ;; esac; done </proc/self/maps; echo \"host went on\" >&3"};
    target.host_text = target.copy_text = "Debian's dash (armel)";
    if (target.dlopen_host.empty()) target.dlopen_host = layout().armel_file("try_host");
    target.dlopen_text = "our try_host, which dlopen()s the launcher and calls app_start again";
    return;
  }
  target.glibc = glibc;
  const fs::path device = old.root();
  target.sysroot = device;
  target.host = old.on_host(old.hosts().front());
  target.host_text = fmt::format("the old device's device_host (rustload-cc --glibc {})", glibc.text());
  target.copy_text = "its device_host";
  target.dlopen_host = device / "hosts" / "try_host";  // built for its glibc
  target.dlopen_text = fmt::format(
      "our try_host (rustload-cc --glibc {}), which dlopen()s the launcher and calls app_start again", glibc.text());
  // The toolchain's 2.36 libraries hidden, so that none can stand in for the device's.
  target.hidden.push_back(toolchain_sysroot);
}

int try_command(const Options& options) {
  // Every input checked before any work starts.
  Target target;
  target.ways = split_ways(options.hosts);
  if (target.ways.empty()) fail("--hosts names no way to start it: give some of preload, needed and dlopen");
  for (const auto& way : target.ways)
    if (std::find(all_ways.begin(), all_ways.end(), way) == all_ways.end())
      fail("--hosts {}: unknown way '{}': the ways are preload, needed and dlopen", printable(options.hosts),
           printable(way));
  if (options.timeout < 1 || options.timeout > 999999)
    fail("--timeout {}: give a whole number of seconds from 1 to 999999", options.timeout);
  target.timeout = options.timeout;
  for (const auto& variable : options.env) {
    const auto equals = variable.find('=');
    if (equals == std::string::npos || !is_variable_name(variable.substr(0, equals)))
      fail("--env {}: give VAR=VALUE, VAR a name of letters, digits and '_' not starting with a digit",
           printable(variable));
    // qemu-arm -E takes a list split at commas.
    if (variable.find(',') != std::string::npos)
      fail("--env {}: the emulator cannot pass a value with a comma in it", printable(variable));
    target.guest_env.push_back(variable);
  }
  for (const auto& file : options.files) target.files.push_back(parse_device_file(file));
  if (options.library.empty())
    fail("give the application library: rustload try LIB (the .so that rustload build prints), or run it in the "
         "crate's folder, where it builds the crate first");
  target.app_as_given = options.library;
  if (fs::is_directory(options.library))
    fail("{} is a folder: give the application library file itself, the .so that rustload build prints",
         printable(options.library));
  if (!fs::exists(options.library)) fail("{}: no such file", printable(options.library));
  target.app = fs::canonical(options.library);
  if (!options.gdb_way.empty() &&
      std::find(all_ways.begin(), all_ways.end(), options.gdb_way) == all_ways.end())
    fail("--gdb {}: give the way to stop at its start: preload, needed or dlopen", printable(options.gdb_way));
  for (const auto& [given, name] : {std::pair{options.launcher, "--launcher"}, {options.dlopen_host, "--dlopen-host"}})
    if (!given.empty() && !fs::is_regular_file(given)) fail("{} {}: no such file", name, printable(given));
  if (!options.host.empty() && !fs::is_regular_file(options.host[0]))
    fail("--host {}: no such file: give the host program's file (copied from the device, say)", printable(options.host[0]));
  for (const auto& dir : options.debug_dirs) {
    if (!fs::is_directory(dir)) fail("--debug-dir {}: no such folder", printable(dir));
    target.debug_dirs.push_back(fs::absolute(dir));
  }
  const std::unique_ptr<Device> chosen =
      settings_device(resolve_settings(SettingFlags{.glibc = options.glibc, .device = options.device}, nullptr));
  if (chosen->record()) {
    target.device_dir = *chosen->folder();
    target.device = *chosen->record();
    const DeviceRecord& device = *target.device;
    // Its own loader and C library run on the ARM926: they must be built for it.
    if (!device.armv5te_libc)
      fail("the device {}'s C library is built for {}, which the emulated ARM926 (ARMv5TE) cannot run: rustload try "
           "cannot start its programs",
           printable(device.name), printable(device.flavour));
    if (options.host.empty())
      for (const auto& way : target.ways)
        if (way != "dlopen" && device.hosts.empty())
          fail("the device {} has no dynamic program to host the {} way (a static program loads no libraries): give "
               "--hosts dlopen, or --host PROGRAM",
               printable(device.name), way);
  }
  check_sandbox_works();
  catch_interrupt();
  // No core files unless asked for: a crash is judged from the exit status, and its
  // backtrace taken live.
  if (!options.core_dir.empty()) {
    fs::create_directories(options.core_dir);
    target.core_dir = fs::canonical(options.core_dir);
  }
  rlimit core_limit{0, 0};
  getrlimit(RLIMIT_CORE, &core_limit);
  core_limit.rlim_cur = target.core_dir.empty() ? 0 : core_limit.rlim_max;
  setrlimit(RLIMIT_CORE, &core_limit);

  target.launcher = options.launcher.empty() ? layout().armel_file("librustload.so") : fs::path(options.launcher);
  // A build of our own serves the toolchain's glibc; the other devices' are built for theirs.
  if (!options.dlopen_host.empty()) target.dlopen_host = options.dlopen_host;
  std::string device_text;
  std::string checker_options;
  if (target.device) {
    const DeviceRecord& device = *target.device;
    const Glibc device_glibc = chosen->glibc();
    target.sysroot = fs::canonical(chosen->root());
    if (!device.hosts.empty()) {
      target.host = target.sysroot / fs::path(device.hosts[0]).relative_path();
      const std::string name = fs::path(device.hosts[0]).filename().string();
      // A shell is given nothing to do; any other program nothing at all.
      if (name == "busybox") target.host_args = {"sh", "-c", ":"};
      if (name == "sh" || name == "ash" || name == "dash" || name == "bash") target.host_args = {"-c", ":"};
      target.host_text = target.copy_text = "the device's " + printable(device.hosts[0]);
    }
    target.loader_tells = target.own_program = true;
    target.hidden.push_back(toolchain_sysroot);
    device_text = fmt::format(", the device {} (glibc {}, {})", printable(device.name), device.glibc,
                              printable(target.device_dir.string()));
    checker_options = "--device " + target.device_dir.string() + " ";
    target.dlopen_text = fmt::format(
        "our try_host (rustload-cc --glibc {}), which dlopen()s the launcher and calls app_start again", device.glibc);
    {
      // Built for its glibc, once, beside the old devices; named for what it is made from
      // (its source, the compiler's wrapper, the toolchain's C library), so that a change
      // to any of them builds it again.
      const fs::path source = host_source("try-host/try_host.cpp");
      const std::string made_from = file_content(source) + file_content(layout().host_tool("rustload-cc")) +
                                    file_content(fs::path(toolchain_sysroot) / "lib" / "libc.so.6");
      const fs::path built =
          cache_dir() / "old-devices" / ("try_host-" + device_glibc.text() + "-" + content_key(made_from));
      make_once(built, "our try_host for glibc " + device_glibc.text(), [&](const fs::path& dir) {
        build_host(device_glibc, source, dir / "try_host");
      });
      target.dlopen_host = built / "try_host";
    }
  } else {
    on_glibc(target, *chosen);
    if (target.glibc) device_text = ", an old device of glibc " + target.glibc->text();
    checker_options = "--glibc " + chosen->glibc().text() + " ";
  }
  if (!options.host.empty()) {
    // The user's own program hosts the preload and needed ways; its loader tells what it did.
    target.host = fs::canonical(options.host[0]);
    target.shared.push_back(target.host.parent_path());
    target.host_args.assign(options.host.begin() + 1, options.host.end());
    target.host_text = target.copy_text = "the host " + printable(options.host[0]);
    target.loader_tells = target.own_program = true;
  }

  fmt::print("rustload try: {} at {}, on qemu-arm -cpu arm926 (ARMv5TE){}\n", printable(options.library),
             fixed_app_path, device_text);
  if (!options.gdb_way.empty()) {
    ScratchDir work("try");
    prepare_work(target, work.path());
    return TryRun(target, work.path(), "").wait_for_gdb(options.gdb_way);
  }
  std::string finding;
  if (!options.no_check) {
    std::string shown;
    finding = checker_finding(target, *chosen, checker_options, shown);
    fmt::print("{}", shown);
  }
  std::fflush(stdout);
  int good = 0;
  auto runs = run_ways(target, finding, true, good);
  fmt::print("rustload try: {} of {} ways ran the application and the host went on\n", good, target.ways.size());
  if (good != static_cast<int>(target.ways.size())) return exit_verdict;

  // Below 2.18 the same library on an old device of 2.18: the first glibc that registers
  // a thread-local's destructor under the loader's lock, which a host that opens the
  // launcher holds while rust_load runs. A library linked for an older glibc runs there too.
  if (target.glibc && target.glibc->minor < 18 && options.host.empty()) {
    fmt::print("--- the same on an old device of glibc 2.18, whose thread-local destructors take the loader's lock\n");
    std::fflush(stdout);
    Target newer = target;
    newer.hidden.clear();
    newer.shared.clear();
    newer.dlopen_host = options.dlopen_host;
    on_glibc(newer, *make_device({.glibc = Glibc{18}}));
    int newer_good = 0;
    auto newer_runs = run_ways(newer, "", false, newer_good);
    int differs = 0;
    for (const auto& way : target.ways) {
      if (newer_runs[way].verdict == runs[way].verdict) continue;
      ++differs;
      fmt::print("  {} on glibc 2.18: {}\n", way, newer_runs[way].verdict);
    }
    if (differs == 0) {
      fmt::print("rustload try: on glibc 2.18 too, every way ran the application and the host went on\n");
    } else {
      fmt::print("rustload try: on glibc 2.18, {} of {} ways gave another verdict (above): it runs on a device of {}, "
                 "but not so on one of 2.18 or newer\n",
                 differs, target.ways.size(), target.glibc->text());
      return exit_verdict;
    }
  }
  return exit_ok;
}

}  // namespace

void add_try_command(CLI::App& app) {
  static Options options;
  CLI::App* sub = app.add_subcommand(
      "try",
      "Starts the application library on the emulated ARM926 (qemu-arm -cpu arm926) at its fixed path, through the "
      "launcher, three ways (preload, needed, dlopen), on an old device of the glibc given (default 2.23) or on a "
      "device read with rustload device add, and says what happened each way. A way that dies of a signal gives its "
      "backtrace.\n\nExit status: 0 every way ran the application and the host went on, 1 one did not (a caught "
      "panic included), 2 the run could not be set up, 130 stopped by Ctrl-C (the way running then is ended at "
      "once).");
  sub->add_option("LIB", options.positionals, "the application library (.so) to start")->expected(0, -1);
  SettingFlags* settings = &options;  // --glibc and --device, as every command takes them
  add_device_options(sub, *settings);
  sub->add_option("--hosts", options.hosts, "the ways to start it, of preload, needed and dlopen (default all three)");
  sub->add_option("--timeout", options.timeout, "how long each way may run, in seconds (default 10)");
  sub->add_option("--file", options.files,
                  "SRC:DEST: put the file SRC at DEST in the device's root for the run, such as the application's "
                  "config (repeatable; the application sees the device's files alone)")
      ->allow_extra_args(false);
  sub->add_option("--env", options.env, "VAR=VALUE: set VAR for the program on the emulated device (repeatable)")
      ->allow_extra_args(false);
  sub->add_option("--host", options.host,
                  "PROGRAM [ARGS...]: start this program of your own (copied from the device, say) for the preload and "
                  "needed ways, with these arguments (none starting with '-'); give it after LIB")
      ->expected(1, -1);
  sub->add_option("--gdb", options.gdb_way,
                  "WAY: stop that way at its start and print the gdb-multiarch command that attaches to it");
  sub->add_option("--debug-dir", options.debug_dirs,
                  "a folder holding debug files by build-id (.build-id/xx/yyyy.debug), for backtraces (repeatable)")
      ->allow_extra_args(false);
  sub->add_option("--core-dir", options.core_dir,
                  "keep the emulator's core of each way that dies of a signal here, as WAY.core (for rustload debug)");
  sub->add_option("--launcher", options.launcher, "a launcher build of your own (default: the installed armel one)");
  sub->add_option("--dlopen-host", options.dlopen_host,
                  "a try_host build of your own, for the dlopen way on the toolchain's own glibc");
  sub->add_flag("--no-check", options.no_check, "do not run rustload-check on the library first");
  sub->add_option("--manifest-path", options.manifest_path,
                  "with no LIB: the crate to build first (default: the one Cargo.toml above here names)");
  sub->add_option("--rust", options.rust, "with no LIB: the Rust that builds it, current or 1.63");
  on_run(sub, [] {
    if (!options.positionals.empty()) options.library = options.positionals[0];
    // In a crate, with no library given: the crate's, built first for the device it is tried on.
    BuildRequest request;
    if (options.manifest_path) request.manifest_path = *options.manifest_path;
    request.glibc = options.glibc;
    request.device = options.device;
    request.rust = options.rust;
    if (options.library.empty() && in_crate(request)) {
      const BuiltLibrary built = build_crate_to_judge(request);
      options.library = built.library.string();
      if (!options.glibc && !options.device) {
        if (built.device)
          options.device = built.device->string();
        else
          options.glibc = built.glibc;
      }
      // Its line tables, for the backtraces: the folder that holds .build-id/.
      if (!built.debug_file.empty())
        options.debug_dirs.push_back(built.debug_file.parent_path().parent_path().parent_path().string());
    }
    if (options.positionals.size() > 1) {
      if (options.host.empty())
        fail("give one application library: rustload try [OPTIONS] LIB (the host's arguments go with --host PROGRAM)");
      options.host.insert(options.host.end(), options.positionals.begin() + 1, options.positionals.end());
    }
    return try_command(options);
  });
}

}  // namespace rustload
