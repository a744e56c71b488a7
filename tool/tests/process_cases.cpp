// A failed program keeps its cause: how it ended, its standard output and its standard
// error whole, and one line naming it. Each case printed; the exit status says whether
// every one came out as the table says.
#include "process.h"

#include <cstdio>
#include <string>

int main() {
  struct Case {
    const char* what;
    const char* script;      // run by sh -c
    const char* message;     // a part of the one line
    int exit_code, signal;   // how it ended
    const char* out, *err;   // what it wrote, whole
  };
  const Case cases[] = {
      {"an exit status, the last line of its error named", "echo made; echo first >&2; echo 'the cause' >&2; exit 3",
       "sh failed (exit status 3): the cause", 3, 0, "made\n", "first\nthe cause\n"},
      {"a signal", "echo half; kill -SEGV $$", "sh failed (killed by SIGSEGV)", -1, 11, "half\n", ""},
      {"nothing said", "exit 1", "sh failed (exit status 1)", 1, 0, "", ""},
  };
  int wrong = 0;
  for (const Case& entry : cases) {
    std::string got;
    bool right = false;
    try {
      rustload::output_of({.argv = {"sh", "-c", entry.script}});
      got = "no failure";
    } catch (const rustload::ProcessFailure& failure) {
      const rustload::Result& result = failure.result;
      got = std::string(failure.what()) + " [out " + std::to_string(result.out.size()) + " bytes, err " +
            std::to_string(result.err.size()) + " bytes]";
      right = failure.status == rustload::exit_setup && std::string(failure.what()).find(entry.message) == 0 &&
              result.signal == entry.signal && (entry.signal || result.exit_code == entry.exit_code) &&
              result.out == entry.out && result.err == entry.err;
    }
    std::printf("%s: %s: %s\n", right ? "ok" : "WRONG", entry.what, got.c_str());
    wrong += !right;
  }
  // A program that is not there cannot be started: a setup failure naming it, not a
  // program's failure.
  std::string missing = "no failure";
  bool missing_right = false;
  try {
    rustload::output_of({.argv = {"/nonexistent/program"}});
  } catch (const rustload::ProcessFailure& failure) {
    missing = std::string("a program's failure: ") + failure.what();
  } catch (const rustload::Failure& failure) {
    missing = failure.what();
    missing_right = failure.status == rustload::exit_setup && missing.find("/nonexistent/program") != std::string::npos;
  }
  std::printf("%s: a missing program: %s\n", missing_right ? "ok" : "WRONG", missing.c_str());
  wrong += !missing_right;
  std::printf("%s\n", wrong == 0 ? "every case as the table says" : "some cases are not as the table says");
  return wrong == 0 ? 0 : 1;
}
