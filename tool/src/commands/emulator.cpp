#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_emulator_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("emulator", "(being built)");
  on_run(sub, [] () -> int { fail("rustload emulator is being built"); });
}

}  // namespace rustload
