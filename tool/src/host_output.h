// One reader of a host run with the launcher in it, for rustload try and rustload run:
// the lines the host wrote (the loader's LD_DEBUG=files lines among them, which say when
// the launcher's initialiser ran and when the host went on to its main), the launcher's
// own "Error:" lines, the kit's line of a panic it caught, and how the host ended, make
// one observation; one verdict says from it whether the application ran.
#pragma once

#include <optional>
#include <string>

namespace rustload {

// Where a line came from, as it is shown: a loader_mark (a debug line of the loader's) is
// not; a loader line is one written before the launcher ran (the loader's, or the host's).
enum class LineSource { loader_mark, loader, loader_error, setup_error, launcher, application, host };

struct Observation {
  bool launcher_in = false;     // the launcher's initialiser ran in the host
  bool went_on = false;         // the host went on to its main
  std::string launcher_said;    // the launcher's first message of its own, before the host went on
  std::string panic_at;         // "src/lib.rs:12", where a panic the kit caught was (may be empty)
  std::string panic_message;    // its message; `panicked` tells whether there was one
  bool panicked = false;
  std::optional<int> returned;  // what app_start returned, where a host of ours called it
  std::string setup_error;      // the emulator's, the sandbox's or the loader's own failure
  // How the host ended.
  int exit_status = 0;
  int signal = 0;               // a signal ended it (from its wait status, or the shell's 128+N)
  bool timed_out = false;       // still running at the time limit, and ended for it
  bool interrupted = false;     // ended for a Ctrl-C (or SIGTERM) of ours
  bool exit_is_its_own = true;  // the host's exit status is its own affair once it went on
};

class HostReader {
 public:
  explicit HostReader(std::string launcher_name = "librustload.so") : launcher_name_(std::move(launcher_name)) {}
  // Reads one line of the host's output; says where it came from (a loader_mark is not shown).
  LineSource read(const std::string& line);
  // Reads one line a host of ours wrote on its report channel ("host went on", ...).
  void read_report(const std::string& line);
  // The way the host ended: `status` as the shell or waitpid says it (128+N: signal N).
  void ended(int status, int signal = 0);
  Observation observation;

 private:
  std::string launcher_name_;
};

// The signal a shell's status 128+N names (N from 1 to 64, the kernel's), or 0.
int signal_of_status(int status);

enum class VerdictKind {
  ran,                // the application ran and the host went on
  timed_out,          // still running at the time limit
  interrupted,        // ended for our Ctrl-C
  killed,             // a signal ended the host
  panicked,           // the application panicked; the kit caught it
  launcher_refused,   // the launcher said why it did not start the application
  launcher_absent,    // the loader never ran the launcher's initialiser
  setup_failed,       // the host did not start (emulator, sandbox, loader)
  ended_before,       // the host ended before going on
  failed_after,       // a host of ours went on but ended with a failure
};

struct Verdict {
  VerdictKind kind;
  bool ok = false;
  std::string text;   // in words: "ran, host went on", "killed by SIGSEGV (exit status 139)", ...
};

Verdict judge(const Observation& seen);

}  // namespace rustload
