// The subcommands: each file under commands/ adds one (or a group) to the program.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace rustload {

// What a subcommand does once its arguments are parsed: its exit status.
using Run = std::function<int()>;
// Sets `sub` to run `run` when it is the subcommand given.
void on_run(CLI::App* sub, Run run);

void add_new_command(CLI::App& app);
void add_add_command(CLI::App& app);
void add_build_command(CLI::App& app);
void add_test_command(CLI::App& app);
void add_check_command(CLI::App& app);
void add_try_command(CLI::App& app);
void add_run_command(CLI::App& app);
void add_debug_command(CLI::App& app);
void add_symbolize_command(CLI::App& app);
void add_device_command(CLI::App& app);
void add_deploy_command(CLI::App& app);
void add_rollback_command(CLI::App& app);
void add_emulator_command(CLI::App& app);
void add_setup_command(CLI::App& app);

// The one command to run as root before the emulated device (rustload emulator) can be
// made here, or empty when nothing is missing.
std::string emulator_setup_fix();

}  // namespace rustload
