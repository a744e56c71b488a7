#include "../commands.h"
#include "../output.h"

namespace rustload {

void add_device_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("device", "(being built)");
  on_run(sub, [] () -> int { fail("rustload device is being built"); });
}

}  // namespace rustload
