/*
 * Registers the test command, gathers its build and cargo options into one request, and hands that
 * with the arguments for the test programs to test_crate.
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
      "--nocapture, --test-threads N, --ignored).");
  // Static, as parsing and the callback both use them after this function has returned.
  static BuildRequest request;
  static std::vector<std::string> test_args;
  add_build_options(sub, request);
  add_cargo_selection_options(sub, request, true);
  sub->add_option("args", test_args, "The test programs' arguments, after --");
  on_run(sub, [] { return test_crate(request, test_args); });
}

}  // namespace rustload
