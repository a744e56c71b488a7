#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_setup_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("setup", "(being built)");
  on_run(sub, [] () -> int { fail("rustload setup is being built"); });
}

}  // namespace rustload
