#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_try_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("try", "(being built)");
  on_run(sub, [] () -> int { fail("rustload try is being built"); });
}

}  // namespace rustload
