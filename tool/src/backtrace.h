// Where an application crashed: the backtrace of a way started again under the
// emulator's GDB stub, read by gdb-multiarch, each frame with its function and, where the
// library's line tables are there (in it, or in a debug file found by its GNU build-id),
// its file and line.
#pragma once

#include "process.h"
#include "sandbox.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct Frame {
  std::string function;  // "??" when unknown
  std::string file;      // as the line tables name it ("src/lib.rs"), or empty
  int line = 0;
  std::string object;    // the library or program the frame is in, as gdb found it
  uint64_t pc = 0;
  bool in_application = false;
};

struct Backtrace {
  std::vector<Frame> frames;  // innermost first
  std::string problem;        // why there is none, in words
};

// What starts the way under the stub, and what gdb needs to read it.
struct BacktraceRequest {
  fs::path sysroot;      // the device's root: its loader and libraries
  fs::path program;      // what the way starts
  fs::path library;      // the application library, at the fixed path in the sandbox
  fs::path launcher;
  std::vector<fs::path> debug_dirs;  // folders of debug files by build-id
  fs::path work;         // a folder of the run's own, shared with the sandbox
  Sandbox sandbox;
  // The way's command with these arguments given to qemu-arm (its -g).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> command;
  std::chrono::milliseconds timeout{60000};
};

// Starts the way again under qemu-arm's GDB stub (a socket in the run's folder, reached
// by nothing outside the machine) and takes gdb-multiarch's backtrace where it stopped.
Backtrace backtrace_under_gdb(const BacktraceRequest& request);

// What gdb needs to read a core of the device's program.
struct CoreRequest {
  fs::path sysroot;                  // the device's root: its loader and libraries
  std::optional<fs::path> program;   // the program that crashed, when known
  fs::path core;
  fs::path library;                  // the application library, as deployed
  std::optional<uint64_t> load_address;  // where it was loaded, for a core that does not say
  std::vector<fs::path> debug_dirs;
};

// The backtrace of the core's thread that received the signal, by gdb-multiarch.
Backtrace backtrace_of_core(const CoreRequest& request);

// Starts the way under the stub and prints the gdb-multiarch command that attaches to
// it; returns when the way ends.
Result run_for_gdb(const BacktraceRequest& request);

// The lines that show a backtrace, each started by `indent`.
std::string format_backtrace(const Backtrace& trace, const std::string& indent,
                             const std::string& source = "the way started again under the emulator's GDB stub, read by gdb-multiarch");
// "in crashapp::write_through at src/lib.rs:8, called from crashapp::run at src/lib.rs:13",
// for the application's innermost frames; nothing when none is the application's.
std::optional<std::string> where_in_application(const Backtrace& trace);

// The library's GNU build-id, in hex, read with libelf ("" when it has none).
std::string build_id_of(const fs::path& file);
// Its debug file, DIR/.build-id/xx/yyyy.debug under one of `dirs`, when there.
std::optional<fs::path> find_debug_file(const fs::path& library, const std::vector<fs::path>& dirs);

// How far the library's loadable segments reach from its load address (0 when unreadable).
uint64_t load_span(const fs::path& library);

// The function and file:line of each address of the library (an offset from its load
// address), read by gdb-multiarch from its line tables.
std::vector<Frame> resolve_in_library(const fs::path& library, const std::vector<fs::path>& debug_dirs,
                                      const std::vector<uint64_t>& addresses);

// The folders gdb searches for debug files: those given, and the library's own.
std::vector<fs::path> debug_search_dirs(const fs::path& library, const std::vector<fs::path>& given);

}  // namespace rustload
