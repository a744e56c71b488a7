// What rustload deploy last sent to a device, kept in the device's folder as deployed.toml:
// the library's sha256 and GNU build-id, where it was built and where its line tables are.
// run says from it whether the device holds that build; debug and symbolize find the
// library and its debug file from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct DeployedBuild {
  std::string sha256;
  std::string build_id;  // "" when the library has none
  fs::path library;      // the file sent, as it was built here (absolute)
  fs::path debug_file;   // its line tables (empty: none found when it was sent)
};

// The build with these facts: its sha256, build-id and debug file (found by build-id
// beside it, or `debug_file` when given).
DeployedBuild describe_build(const fs::path& library, const fs::path& debug_file = {});

// Writes DIR/deployed.toml, whole or not at all.
void record_deployed(const fs::path& device_dir, const DeployedBuild& build);

// What DIR/deployed.toml says, or nothing when no deploy from here is recorded.
std::optional<DeployedBuild> last_deployed(const fs::path& device_dir);

// Before a deploy that keeps the library it replaces on the device (for rollback): the
// record of that library, when it is the one recorded (sha256 `replaced`), is kept as
// deployed.previous.toml; otherwise none is.
void keep_previous_record(const fs::path& device_dir, const std::string& replaced);
// After a rollback: the kept record is the device's again (or no record, when none was kept).
void restore_previous_record(const fs::path& device_dir);

}  // namespace rustload

namespace rustload {

// The application library a device's log or core is read with, and the folders of debug
// files for it.
struct LibraryToRead {
  fs::path library;
  std::vector<fs::path> debug_dirs;
  std::string found_as;  // "given", "the one rustload deploy sent last to the device emulator", ...
};

// The library `given`; else the one deploy sent last to the device in `device_dir`; else,
// in a crate, the build under its target folder whose build-id is `build_id`. Throws
// Failure (exit 2) that says how to give it when none is found; `usage` is the command's.
LibraryToRead library_to_read(const std::string& given, const std::optional<fs::path>& device_dir,
                              const std::string& build_id, const std::string& usage);

// Fails early, as library_to_read would, when no library is given, none is recorded as
// deployed to the device, and no crate is here to look in.
void check_library_findable(const std::string& given, const std::optional<fs::path>& device_dir,
                            const std::string& usage);

// Fails (exit 2) with both ids when `library`'s build-id is not `wanted` (the log's or the
// core's; nothing is checked when either is unknown). `whose`: "the log's", "the core's".
void check_same_build(const fs::path& library, const std::string& wanted, const std::string& whose);

// Says, on standard error, that `library` has no line tables here and how to give them.
void note_no_line_tables(const fs::path& library);

}  // namespace rustload
