// What rustload deploy last sent to a device, kept in the device's folder as deployed.toml:
// the library's sha256 and GNU build-id, where it was built and where its line tables are.
// run says from it whether the device holds that build; debug and symbolize find the
// library and its debug file from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace rustload
