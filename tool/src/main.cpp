// rustload: builds an application library for the device, checks it, tries it on an
// emulated device, reads devices and deploys to them. Run in the crate's folder, as cargo
// is; also `cargo rustload SUBCOMMAND`.
#include "cargo.h"
#include "commands.h"
#include "manual.h"
#include "output.h"
#include "paths.h"
#include "process.h"
#include "scratch.h"
#include "usage.h"

#include <sstream>

#include <clocale>
#include <cstring>
#include <optional>

namespace rustload {

namespace {
std::optional<Run> chosen;
}

void on_run(CLI::App* sub, Run run) {
  sub->callback([sub, run] {
    // Only the innermost subcommand given runs.
    for (CLI::App* inner : sub->get_subcommands())
      if (inner->parsed()) return;
    chosen = run;
  });
}

}  // namespace rustload

int main(int argc, char** argv) {
  using namespace rustload;
  // cargo and build scripts run this program as rustc for the device's target file.
  run_as_rustc_wrapper(argc, argv);
  std::setlocale(LC_ALL, "C");
  stop_cleanly_on_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  // cargo runs an external subcommand as `cargo-rustload rustload ARGS...`.
  const char* slash = strrchr(argv[0], '/');
  if (strcmp(slash ? slash + 1 : argv[0], "cargo-rustload") == 0 && !args.empty() && args[0] == "rustload")
    args.erase(args.begin());

  CLI::App app{"Builds a Rust crate as the device's application library, checks it, tries it on an emulated "
               "ARMv5TE device, and puts it on the device. Run it in the crate's folder.",
               "rustload"};
  app.set_version_flag("-V,--version", "rustload " + tool_version(), "Prints the version");
  app.require_subcommand(1);
  app.fallthrough(false);
  add_new_command(app);
  add_add_command(app);
  add_build_command(app);
  add_test_command(app);
  add_check_command(app);
  add_try_command(app);
  add_run_command(app);
  add_debug_command(app);
  add_symbolize_command(app);
  add_device_command(app);
  add_deploy_command(app);
  add_rollback_command(app);
  add_emulator_command(app);
  add_setup_command(app);
  add_help_command(app);
  add_manual_command(app);
  // The commands are added first: CLI11 gives a new command its parent's footer.
  app.footer("Exit status: 0 done (or the verdict is yes), 1 the verdict is no (it will not start, it did not run, "
             "the tests failed), 2 bad usage or the run could not be set up, 3 the device could not be reached (try "
             "again later).\n\nrustload help COMMAND says more of each command.");
  use_short_command_list(app);

  try {
    check_command_words(app, args);
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes a vector in reverse order
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion&) {
    fmt::print("rustload {}\n", tool_version());
    return exit_ok;
  } catch (const CLI::ParseError& parse_error) {
    error(usage_message(app, parse_error));
    return exit_setup;
  } catch (const Failure& failure) {
    error(failure.what());
    return failure.status;
  }
  if (!chosen) return exit_setup;
  try {
    return (*chosen)();
  } catch (const ProcessFailure& failure) {
    // What the program said before its last line, the line the error names, is its cause.
    std::string said = failure.result.err;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (auto last = said.rfind('\n'); last != std::string::npos) {
      std::istringstream lines(said.substr(0, last));
      for (std::string line; std::getline(lines, line);) fmt::print(stderr, "  | {}\n", printable(line));
    }
    error(failure.what());
    return failure.status;
  } catch (const Failure& failure) {
    error(failure.what());
    return failure.status;
  } catch (const std::exception& unexpected) {
    error(fmt::format("rustload failed: {}", unexpected.what()));
    return exit_setup;
  }
}
