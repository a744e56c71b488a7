#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_new_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("new", "(being built)");
  on_run(sub, [] () -> int { fail("rustload new is being built"); });
}

}  // namespace rustload
