#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_build_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("build", "(being built)");
  on_run(sub, [] () -> int { fail("rustload build is being built"); });
}

}  // namespace rustload
