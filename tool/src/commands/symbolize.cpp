#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_symbolize_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("symbolize", "(being built)");
  on_run(sub, [] () -> int { fail("rustload symbolize is being built"); });
}

}  // namespace rustload
