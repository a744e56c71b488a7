// How rustload is asked for help and told when it is used wrongly, in cargo's manner:
// `rustload help [COMMAND...]`, one line a command in the command lists (the whole text
// under `rustload help COMMAND`), "did you mean" for a mistyped command, and messages of
// our own for what CLI11 would say in its words.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace rustload {

// The one line that names what a command does, in the lists of commands, the man pages
// and the completions: its description up to the first line break or sentence's end.
std::string command_summary(const CLI::App& command);
// The same of any text (an option's description).
std::string first_sentence(std::string text);

// A command's words after rustload: "device add" (empty for rustload itself).
std::string command_path(const CLI::App& command);

// The command lists of `app` and of each command under it show one line a command.
void use_short_command_list(CLI::App& app);

// Adds `help [COMMAND...]`, which prints the help of rustload or of that command.
void add_help_command(CLI::App& app);

// Throws CLI::ParseError's kind of failure (as a Failure, exit 2) when the first words of
// `args` name no command: "no such command `biuld`: did you mean `build`?".
void check_command_words(const CLI::App& app, const std::vector<std::string>& args);

// What to tell the user of a parse error, in our words, with where to read more.
std::string usage_message(const CLI::App& app, const CLI::ParseError& error);

}  // namespace rustload
