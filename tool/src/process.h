// Running other programs: always by an argument vector, never through a shell, so that no
// value (a path, a device's file name, a user's setting) can change what runs.
#pragma once

#include "output.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

struct Command {
  std::vector<std::string> argv;                        // argv[0] is found on PATH when it has no slash
  std::map<std::string, std::optional<std::string>> env;  // set (a value) or unset (nullopt) for the child
  bool clear_env = false;                               // start from an empty environment, then env
  std::filesystem::path cwd;                            // empty: ours
  std::filesystem::path stdin_file;                     // empty: /dev/null
  // Where the child's output goes: captured into the result, passed on to ours, or, for
  // standard output, sent to our standard error (progress of tools whose results we read
  // elsewhere: cargo's, apt's).
  enum class Output { capture, inherit, to_stderr, discard };
  Output out = Output::capture;
  Output err = Output::inherit;
  // With err captured: called with each whole line of it as it comes (a long build's
  // progress shown as it goes, its text still kept for the reason of a failure).
  std::function<void(const std::string& line)> on_error_line;
  // With out captured: the same for each whole line of standard output (a program watched
  // as it runs).
  std::function<void(const std::string& line)> on_output_line;
  // Called about every 100 ms while the command runs, with its process group, so that the
  // caller can end it on its own terms (a signal of ours, a time limit of its own).
  std::function<void(int group)> on_tick;
  bool own_group = false;                               // its own process group, out of the terminal's
  std::optional<std::chrono::milliseconds> timeout;     // killed (SIGKILL, its process group) past it
  // Killed (SIGKILL) when for this long it neither wrote to a captured output nor read
  // more of its stdin_file: a peer that stopped answering.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Further descriptors opened for the child, each writing to a file (made or emptied):
  // a report channel apart from its standard output and error.
  std::map<int, std::filesystem::path> write_files;
};

struct Result {
  int exit_code = -1;     // when it exited
  int signal = 0;         // when a signal ended it
  bool timed_out = false;
  bool stalled = false;   // killed past the command's idle_timeout
  std::string out, err;   // what was captured
  bool ok() const { return signal == 0 && !timed_out && exit_code == 0; }
  // "exit status 3", "killed by SIGSEGV", "still running after 10 s"
  std::string describe() const;
};

// A program that failed, with the one line that says so (what it was, how it ended and the
// last line of its standard error), and the whole of what it said kept (main shows the rest
// of its standard error above that line). Exit status 2.
struct ProcessFailure : Failure {
  ProcessFailure(const std::string& message, Result result) : Failure(exit_setup, message), result(std::move(result)) {}
  Result result;
};
[[noreturn]] void fail_process(const std::string& what, const Result& result);

// Runs the command to its end. Throws Failure (exit 2) when it cannot be started at all.
Result run(const Command& command);

// Runs it and returns its standard output; any failure becomes a Failure that says what
// was run and, in one line, why.
std::string output_of(const Command& command);

// The program's path on PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The signal's name: "SIGSEGV".
std::string signal_name(int signal);

}  // namespace rustload
