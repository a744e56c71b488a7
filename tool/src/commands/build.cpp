/*
 * Registers the build subcommand: the parsed options fill one request, which build_crate turns
 * into a library whose path is printed.
 */
#include "../build.h"
#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_build_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "build",
      "Builds the crate as the device's application library (armv5te-unknown-linux-gnueabi, release), into cargo's "
      "target folder, and prints its path; its line tables go to a debug file found by its build-id.");
  // Static because the callback captures nothing and reads it after this function has returned.
  static BuildRequest request;
  add_build_options(sub, request);
  add_cargo_selection_options(sub, request, false);
  on_run(sub, [] {
    BuiltLibrary built = build_crate(request);
    fmt::print("{}\n", built.library.string());
    return exit_ok;
  });
}

}  // namespace rustload
