// What rustload try and rustload run conclude from a host's lines and how it ended, for a
// table of runs: each line printed, and the exit status says whether every one agreed.
#include "host_output.h"

#include <cstdio>
#include <string>
#include <vector>

int main() {
  using rustload::VerdictKind;
  const std::string init = "  4711:\tcalling init: /usr/lib/arm-linux-gnueabi/librustload.so";
  const std::string other_init = "  4711:\tcalling init: /lib/arm-linux-gnueabi/libc.so.6";
  const std::string went_on = "  4711:\ttransferring control: /usr/bin/dbclient";
  const std::string panic =
      "rustapp: the application panicked (caught, the host goes on) at src/lib.rs:12:5: config.toml is missing";
  struct Case {
    const char* what;
    std::vector<std::string> lines;    // what the host wrote, in order
    std::vector<std::string> reports;  // what a host of ours reported on its channel
    int status;                        // as the shell or waitpid gives it
    int signal;
    bool timed_out, own_exit;
    VerdictKind kind;
    const char* text;                  // the verdict's words, whole
  };
  const Case cases[] = {
      {"ran, the host went on", {init, "[app] rust_load", went_on, "usage"}, {}, 1, 0, false, true, VerdictKind::ran,
       "ran, host went on (the program then ended with exit status 1, its own)"},
      {"ran, a host of ours that says 0", {}, {"launcher loaded", "app_start returned 0", "host went on"}, 0, 0, false,
       false, VerdictKind::ran, "ran, host went on (app_start returned 0)"},
      {"a host of ours whose app_start failed", {}, {"launcher loaded", "app_start returned 1", "host went on"}, 0, 0,
       false, false, VerdictKind::failed_after, "ran, host went on (app_start returned 1), but ended with exit status 0"},
      // Signals: from waitpid, or the shell's 128+N, up to the kernel's 64.
      {"killed, waitpid's signal", {init}, {}, -1, 11, false, true, VerdictKind::killed,
       "killed by SIGSEGV (exit status 139)"},
      {"killed, the shell's 128+N", {init}, {}, 135, 0, false, true, VerdictKind::killed,
       "killed by SIGBUS (exit status 135)"},
      {"killed by a real-time signal, the shell's 128+50", {init, went_on}, {}, 178, 0, false, true,
       VerdictKind::killed, "killed by signal 50 (exit status 178)"},
      {"exit status 193 is no signal", {init, went_on}, {}, 193, 0, false, true, VerdictKind::ran,
       "ran, host went on (the program then ended with exit status 193, its own)"},
      {"killed after going on is still killed", {init, went_on}, {}, 134, 0, false, true, VerdictKind::killed,
       "killed by SIGABRT (exit status 134)"},
      // A caught panic fails, wherever the host went.
      {"a caught panic, the host went on", {init, panic, went_on}, {}, 0, 0, false, true, VerdictKind::panicked,
       "ran, panicked at src/lib.rs:12: config.toml is missing (caught; the host went on)"},
      {"a caught panic, whose place the application's own panic hook hid",
       {init, "app: the application panicked (caught, the host goes on): boom", went_on}, {}, 0, 0, false, true,
       VerdictKind::panicked, "ran, panicked: boom (caught; the host went on)"},
      {"the application's own line that names a panic is not the kit's",
       {init, "[app] the application panicked yesterday", went_on}, {}, 0, 0, false, true, VerdictKind::ran,
       "ran, host went on"},
      // The launcher's own messages, before the host goes on; after it, they are the host's.
      {"the launcher's message", {init, "Error: /data/app/MAINAPP/lib/rustapp.so: cannot open shared object file", went_on},
       {}, 0, 0, false, true, VerdictKind::launcher_refused,
       "the launcher's own message: Error: /data/app/MAINAPP/lib/rustapp.so: cannot open shared object file (the host "
       "went on)"},
      {"an Error: line after the host went on is the host's", {init, went_on, "Error: no such user"}, {}, 1, 0, false,
       true, VerdictKind::ran, "ran, host went on (the program then ended with exit status 1, its own)"},
      {"the launcher never ran in it", {other_init, went_on}, {}, 0, 0, false, true, VerdictKind::launcher_absent,
       "the host went on, but the launcher was never in it: the loader did not take it (its line, if it wrote one, is "
       "above), so the application did not run"},
      {"ended before going on", {init, "[app] rust_load"}, {}, 3, 0, false, true, VerdictKind::ended_before,
       "the host ended with exit status 3 before going on: rust_load (or the host) ended the process"},
      {"the loader could not start it",
       {"host: error while loading shared libraries: librustload.so: wrong ELF class: ELFCLASS64"}, {}, 127, 0, false,
       true, VerdictKind::setup_failed,
       "the host did not start: host: error while loading shared libraries: librustload.so: wrong ELF class: ELFCLASS64"},
      {"still running at the limit, whatever it wrote", {init, panic}, {}, -1, 0, true, true, VerdictKind::timed_out,
       "still running at the time limit"},
  };
  int wrong = 0;
  for (const Case& entry : cases) {
    rustload::HostReader reader;
    for (const std::string& line : entry.lines) reader.read(line);
    for (const std::string& line : entry.reports) reader.read_report(line);
    reader.ended(entry.status, entry.signal);
    reader.observation.timed_out = entry.timed_out;
    reader.observation.exit_is_its_own = entry.own_exit;
    const rustload::Verdict verdict = rustload::judge(reader.observation);
    const bool right = verdict.kind == entry.kind && verdict.text == entry.text &&
                       verdict.ok == (entry.kind == VerdictKind::ran);
    std::printf("%s: %s: %s\n", right ? "ok" : "WRONG", entry.what, verdict.text.c_str());
    if (!right) std::printf("  wanted: %s\n", entry.text);
    wrong += !right;
  }
  std::printf("%d of %zu runs judged as they should be\n", static_cast<int>(sizeof cases / sizeof cases[0]) - wrong,
              sizeof cases / sizeof cases[0]);
  return wrong == 0 ? 0 : 1;
}
