#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_test_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("test", "(being built)");
  on_run(sub, [] () -> int { fail("rustload test is being built"); });
}

}  // namespace rustload
