// What rustload says: results on standard output, everything else (progress, notes,
// warnings, errors) on standard error, in cargo's manner.
#pragma once

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rustload {

// The exit statuses, the same for every subcommand.
enum ExitStatus : int {
  exit_ok = 0,       // done; or the verdict is yes
  exit_verdict = 1,  // the verdict is no: it will not start, it did not run
  exit_setup = 2,    // bad usage, or the run could not be set up
  exit_unreachable = 3,  // the device could not be reached: try again later
  exit_interrupted = 130,  // stopped by the user's Ctrl-C (128 + SIGINT, as a shell says it)
};

// A failure that ends the command with one line naming the fix. Thrown, caught by main.
struct Failure : std::runtime_error {
  Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Bad usage or a run that cannot be set up: exit status 2.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Failure(exit_setup, fmt::format(format, std::forward<Args>(args)...));
}

// Progress, cargo-style: a verb right-aligned in twelve columns, then what it is about
// ("    Building the standard library for size").
void status(std::string_view verb, std::string_view what);
void note(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

template <typename... Args>
void notef(fmt::format_string<Args...> format, Args&&... args) {
  note(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warningf(fmt::format_string<Args...> format, Args&&... args) {
  warning(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void statusf(std::string_view verb, fmt::format_string<Args...> format, Args&&... args) {
  status(verb, fmt::format(format, std::forward<Args>(args)...));
}

// Text that came from outside (a device, a file name, a tool's output) made safe to show
// on a terminal: control characters and invalid bytes become \xNN escapes, so that none
// can move the cursor, clear the screen or set the terminal's title.
std::string printable(std::string_view text);

// cargo's --message-format: human (sentences) or json (one JSON object a line on standard
// output, the last one the command's result; progress stays on standard error).
enum class MessageFormat { human, json };
// Adds --message-format human|json to `sub`.
void add_message_format_option(CLI::App* sub, MessageFormat& format);
// Writes `message` as one line of JSON on standard output, flushed. Each carries "reason",
// as cargo's messages do ("deploy-result", "device", ...).
void json_message(const nlohmann::json& message);

// Runs `body`; with json, a failure that comes before the command's result (a message
// whose reason ends in "-result") is written as its last message ({"reason": "error",
// "status": N, "message": ...}) before it ends the command.
int with_json_failures(MessageFormat format, const std::function<int()>& body);

// While one lives, a line on standard error whenever it has been quiet for a few seconds,
// saying the step last named (by status()) and for how long it has gone on, so that a long
// download, unpacking or build never looks like a hang. They nest: one ticker runs.
class QuietTicker {
 public:
  // `what`: the step it is about until status() names another ("the old device of glibc 2.23").
  explicit QuietTicker(std::string_view what);
  ~QuietTicker();
  QuietTicker(const QuietTicker&) = delete;
  QuietTicker& operator=(const QuietTicker&) = delete;
};
// For lines written to standard error by other means (a tool's own progress passed on):
// the ticker counts them as said.
void heard_on_stderr();

// Whether standard error is a terminal (colours, and progress that rewrites its line).
bool stderr_is_terminal();

}  // namespace rustload
