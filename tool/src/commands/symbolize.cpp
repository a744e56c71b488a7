// rustload symbolize: the application's addresses in a log from the device (a panic's
// backtrace, with the kit's line saying where the library was loaded; a line naming
// rustapp.so and an offset) become function and file:line, from the library's line
// tables (in it, or in its debug file found by its build-id).
#include "../backtrace.h"
#include "../commands.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../output.h"
#include "../settings.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

struct Options {
  SettingFlags settings;  // --device
  std::string library;
  std::vector<std::string> debug_dirs;
  std::string log;
};

// One address of the library in one line of the log.
struct Found {
  // Index into the lines of the log, counted from 0.
  size_t line;
  uint64_t offset;  // from the library's load address
  bool return_address;  // a backtrace's: the call is the instruction before
};

int symbolize(const Options& options) {
  // The device, when one is named, is checked as every command checks it.
  std::optional<fs::path> device_dir;
  if (const Settings settings = resolve_settings(options.settings, nullptr); settings.device.folder)
    device_dir = settings_device(settings)->folder();
  if (!options.library.empty() && !fs::is_regular_file(options.library))
    fail("--library {}: no such file", printable(options.library));
  std::vector<fs::path> debug_dirs;
  for (const auto& dir : options.debug_dirs) {
    if (!fs::is_directory(dir)) fail("--debug-dir {}: no such folder", printable(dir));
    debug_dirs.push_back(fs::absolute(dir));
  }
  std::vector<std::string> lines;
  {
    std::ifstream file;
    if (!options.log.empty()) {
      file.open(options.log, std::ios::binary);
      if (!file) fail("{}: no such file", printable(options.log));
    }
    std::istream& in = options.log.empty() ? std::cin : file;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }

  // Where the library was loaded: the kit's line after a panic, or a kernel's line naming
  // the mapping (rustapp.so[START+SIZE]).
  // The kit's line names the build too: "the library (build-id HEX) is loaded at 0x...".
  static const std::regex loaded_at("the library(?: \\(build-id ([0-9a-f]+)\\))? is loaded at 0x([0-9a-fA-F]+)");
  static const std::regex kernel_mapping("rustapp\\.so\\[([0-9a-fA-F]+)\\+[0-9a-fA-F]+\\]");
  std::optional<uint64_t> base;
  std::string logged_build_id;
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, loaded_at)) {
      logged_build_id = match[1];
      base = std::stoull(match[2], nullptr, 16);
      break;
    }
    if (std::regex_search(line, match, kernel_mapping)) {
      base = std::stoull(match[1], nullptr, 16);
      break;
    }
  }
  // The library: as given, else the one deployed to the device, else the crate's build of the log's build-id.
  const LibraryToRead chosen =
      library_to_read(options.library, device_dir, logged_build_id, "rustload symbolize --library LIB < LOG");
  const fs::path& library = chosen.library;
  if (chosen.found_as != "as given") statusf("Reading", "the log with {}, {}", printable(library.string()), chosen.found_as);
  check_same_build(library, logged_build_id, "the log's");
  debug_dirs.insert(debug_dirs.end(), chosen.debug_dirs.begin(), chosen.debug_dirs.end());
  const uint64_t span = load_span(library);
  if (span == 0) fail("{} is not an ELF library the tool can read", printable(library.string()));
  static const std::regex backtrace_frame("(?:^|\\s)[0-9]+:\\s+0x([0-9a-fA-F]+) - ");
  static const std::regex named_offset("rustapp\\.so\\(?\\+0x([0-9a-fA-F]+)");
  static const std::regex kernel_ip("\\bip:? ?(?:0x)?([0-9a-fA-F]{8})\\b");
  std::vector<Found> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_search(lines[i], match, named_offset)) {
      found.push_back({i, std::stoull(match[1], nullptr, 16), false});
      continue;
    }
    if (!base) continue;
    bool frame = std::regex_search(lines[i], match, backtrace_frame);
    if (!frame && !std::regex_search(lines[i], match, kernel_ip)) continue;
    const uint64_t address = std::stoull(match[1], nullptr, 16);
    if (address >= *base && address < *base + span) found.push_back({i, address - *base, frame});
  }
  if (found.empty()) {
    if (!base)
      fail("the log does not say where the library was loaded (the kit's line \"the library is loaded at 0x...\", "
           "written after a panic when RUST_BACKTRACE=1, or a kernel line naming rustapp.so[START+SIZE]): run it "
           "with RUST_BACKTRACE=1");
    for (const auto& line : lines) fmt::print("{}\n", line);
    error("no address in the log is the library's");
    return exit_verdict;
  }
  std::vector<uint64_t> addresses;
  for (const Found& each : found) addresses.push_back(each.return_address && each.offset > 0 ? each.offset - 1 : each.offset);
  const std::vector<Frame> frames = resolve_in_library(library, debug_dirs, addresses);
  if (std::none_of(frames.begin(), frames.end(), [](const Frame& frame) { return !frame.file.empty(); }))
    note_no_line_tables(library);
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    fmt::print("{}\n", lines[i]);
    for (; next < found.size() && found[next].line == i; ++next) {
      const Frame& frame = frames[next];
      std::string where = frame.file.empty() ? "" : fmt::format(" at {}:{}", printable(frame.file), frame.line);
      fmt::print("      rustapp.so+{:#x}: {}{}\n", found[next].offset, printable(frame.function), where);
    }
  }
  return exit_ok;
}

}  // namespace

void add_symbolize_command(CLI::App& app) {
  static Options options;
  CLI::App* sub = app.add_subcommand(
      "symbolize",
      "Names the function and file:line of each address in a device's log. Reads a log from the device (standard "
      "input, or LOG) and shows, under each line that holds an address of the "
      "application library (a panic's backtrace run with RUST_BACKTRACE=1, a line naming rustapp.so and an offset), "
      "its function and file:line, from the library's line tables (in it, or in a debug file found by its "
      "build-id).\n\nExit status: 0 addresses resolved, 1 none of the log's is the library's, 2 it could not be "
      "set up.");
  sub->add_option("LOG", options.log, "the log's file (default: standard input)");
  add_device_options(sub, options.settings, false);
  sub->add_option("--library", options.library,
                  "the application library as deployed (default: the one rustload deploy sent last to --device, or "
                  "in a crate the build of the log's build-id under its target folder)");
  sub->add_option("--debug-dir", options.debug_dirs,
                  "a folder holding debug files by build-id (.build-id/xx/yyyy.debug) (repeatable)")
      ->allow_extra_args(false);
  on_run(sub, [] { return symbolize(options); });
}

}  // namespace rustload
