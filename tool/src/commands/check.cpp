#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_check_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("check", "(being built)");
  on_run(sub, [] () -> int { fail("rustload check is being built"); });
}

}  // namespace rustload
