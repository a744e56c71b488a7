#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_debug_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("debug", "(being built)");
  on_run(sub, [] () -> int { fail("rustload debug is being built"); });
}

}  // namespace rustload
