#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_deploy_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("deploy", "(being built)");
  on_run(sub, [] () -> int { fail("rustload deploy is being built"); });
}

}  // namespace rustload
