// The manual pages and shell completions of rustload, written from the same command
// definitions as its --help: the build runs the hidden command `rustload write-manuals`,
// and the host package installs what it writes.
#pragma once

#include <CLI/CLI.hpp>

namespace rustload {

// Adds the hidden command write-manuals --man DIR --bash FILE --fish FILE.
void add_manual_command(CLI::App& app);

}  // namespace rustload
