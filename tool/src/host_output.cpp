#include "host_output.h"

#include "output.h"
#include "process.h"

#include <regex>

namespace rustload {

namespace {

bool starts(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

bool ends(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int signal_of_status(int status) { return status > 128 && status <= 128 + 64 ? status - 128 : 0; }

LineSource HostReader::read(const std::string& line) {
  Observation& seen = observation;
  // LD_DEBUG=files: "  1234:\tcalling init: /usr/lib/.../librustload.so", "transferring control: ...".
  static const std::regex loader_line("^ *[0-9]+:\t(.*)$");
  std::smatch match;
  if (std::regex_match(line, match, loader_line)) {
    const std::string what = match[1];
    if (starts(what, "calling init: ") && ends(what, "/" + launcher_name_)) seen.launcher_in = true;
    if (starts(what, "transferring control: ")) seen.went_on = true;
    return LineSource::loader_mark;
  }
  // The kit's line: "NAME: the application panicked (caught, the host goes on) at FILE:LINE:COLUMN: MESSAGE".
  static const std::regex panic_line(
      "^[^ ]+: the application panicked \\(caught, the host goes on\\)(?: at (.+?):([0-9]+)(?::[0-9]+)?)?: (.*)$");
  if (!seen.panicked && std::regex_match(line, match, panic_line)) {
    seen.panicked = true;
    if (match[1].matched) seen.panic_at = match[1].str() + ":" + match[2].str();
    seen.panic_message = match[3];
    return LineSource::application;
  }
  // The launcher's own messages, before the host goes on, say why the application did not start.
  if (!seen.went_on && (starts(line, "Error: ") || starts(line, "Error locating symbol: "))) {
    if (seen.launcher_said.empty()) seen.launcher_said = line;
    return LineSource::launcher;
  }
  // The emulator's, the sandbox's and the loader's own failures to start the host.
  if (starts(line, "qemu-arm: ") || starts(line, "bwrap: ")) {
    if (seen.setup_error.empty()) seen.setup_error = line;
    return LineSource::setup_error;
  }
  if (line.find(": error while loading shared libraries: ") != std::string::npos) {
    if (seen.setup_error.empty()) seen.setup_error = line;
    return LineSource::loader_error;
  }
  if (starts(line, "ERROR: ld.so: ")) return LineSource::loader_error;
  return seen.went_on ? LineSource::host : seen.launcher_in ? LineSource::application : LineSource::loader;
}

void HostReader::read_report(const std::string& line) {
  static const std::regex returned_line("app_start returned (-?[0-9]+)");
  std::smatch match;
  if (line == "host went on") observation.went_on = true;
  if (line == "launcher in the process" || line == "launcher loaded") observation.launcher_in = true;
  if (std::regex_match(line, match, returned_line)) observation.returned = std::stoi(match[1]);
}

void HostReader::ended(int status, int signal) {
  observation.exit_status = signal ? 128 + signal : status;
  observation.signal = signal ? signal : signal_of_status(status);
}

Verdict judge(const Observation& seen) {
  const std::string returned = seen.returned ? fmt::format("app_start returned {}", *seen.returned) : "";
  if (seen.timed_out) return {VerdictKind::timed_out, false, "still running at the time limit"};
  if (seen.interrupted) return {VerdictKind::interrupted, false, "interrupted (Ctrl-C)"};
  if (seen.signal)
    return {VerdictKind::killed, false,
            fmt::format("killed by {} (exit status {})", signal_name(seen.signal), 128 + seen.signal)};
  if (seen.panicked)
    return {VerdictKind::panicked, false,
            fmt::format("ran, panicked{}: {} (caught; the host {})", seen.panic_at.empty() ? "" : " at " + seen.panic_at,
                        printable(seen.panic_message), seen.went_on ? "went on" : "then ended")};
  if (!seen.launcher_said.empty()) {
    const std::string after = seen.went_on ? (seen.returned ? "the host went on, " + returned : "the host went on")
                                           : fmt::format("the host ended with exit status {}", seen.exit_status);
    return {VerdictKind::launcher_refused, false,
            fmt::format("the launcher's own message: {} ({})", printable(seen.launcher_said), after)};
  }
  if (seen.went_on && !seen.launcher_in)
    return {VerdictKind::launcher_absent, false,
            "the host went on, but the launcher was never in it: the loader did not take it (its line, if it wrote "
            "one, is above), so the application did not run"};
  if (seen.went_on && seen.exit_status == 0 && (!seen.returned || *seen.returned == 0))
    return {VerdictKind::ran, true, "ran, host went on" + (seen.returned ? " (" + returned + ")" : std::string())};
  if (seen.went_on && seen.exit_is_its_own)
    return {VerdictKind::ran, true,
            fmt::format("ran, host went on (the program then ended with exit status {}, its own)", seen.exit_status)};
  if (seen.went_on)
    return {VerdictKind::failed_after, false,
            fmt::format("ran, host went on{}, but ended with exit status {}",
                        seen.returned ? " (" + returned + ")" : std::string(), seen.exit_status)};
  if (!seen.setup_error.empty())
    return {VerdictKind::setup_failed, false, "the host did not start: " + printable(seen.setup_error)};
  return {VerdictKind::ended_before, false,
          fmt::format("the host ended with exit status {} before going on: rust_load (or the host) ended the process",
                      seen.exit_status)};
}

}  // namespace rustload
