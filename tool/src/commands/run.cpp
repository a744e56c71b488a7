#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_run_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("run", "(being built)");
  on_run(sub, [] () -> int { fail("rustload run is being built"); });
}

}  // namespace rustload
