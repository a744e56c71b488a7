/*
 * Registers the "test" subcommand: parsing fills the build request, the test programs' arguments
 * and the time limit, and the callback hands all three to test_crate, whose result becomes the
 * callback's.
 */
#include "../build.h"
#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_test_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "test",
      "Runs the crate's tests (cargo test) on the emulated device: the test programs on qemu-arm -cpu arm926, with the "
      "old device of the glibc, or the device read, as their root. After --, the test programs' arguments (a filter, "
      "--nocapture, --test-threads N, --ignored). A test program still running after --timeout is ended, and "
      "named.\n\nExit status: 0 the tests passed, 1 one failed, did not build or was ended at --timeout, 2 they "
      "could not be set up, 130 interrupted (Ctrl-C or SIGTERM: cargo and every qemu-arm it started are ended).");
  // These three are static because the options keep references to them and the callback, which
  // captures nothing, reads them after this function has returned.
  static BuildRequest request;
  static std::vector<std::string> test_args;
  static int timeout_seconds = 300;
  // The range check refuses 0 and anything above 86400, one day, during parsing.
  sub->add_option("--timeout", timeout_seconds, "seconds each test program may run (default 300)")
      ->check(CLI::Range(1, 86400));
  add_build_options(sub, request);
  add_cargo_selection_options(sub, request, true);
  sub->add_option("args", test_args, "The test programs' arguments, after --");
  on_run(sub, [] { return test_crate(request, test_args, timeout_seconds); });
}

}  // namespace rustload
