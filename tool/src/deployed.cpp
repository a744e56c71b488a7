#include "deployed.h"

#include "backtrace.h"
#include "output.h"
#include "ssh.h"

#include <toml++/toml.h>

#include <fstream>

namespace rustload {

DeployedBuild describe_build(const fs::path& library, const fs::path& debug_file) {
  DeployedBuild build;
  build.library = fs::absolute(library);
  build.sha256 = sha256_of(library);
  build.build_id = build_id_of(library);
  if (!debug_file.empty())
    build.debug_file = fs::absolute(debug_file);
  else if (auto found = find_debug_file(library, debug_search_dirs(library, {})))
    build.debug_file = *found;
  return build;
}

void record_deployed(const fs::path& device_dir, const DeployedBuild& build) {
  toml::table table{{"sha256", build.sha256},
                    {"build_id", build.build_id},
                    {"library", build.library.string()},
                    {"debug_file", build.debug_file.string()}};
  const fs::path file = device_dir / "deployed.toml";
  const fs::path arriving = device_dir / ".deployed.toml.part";
  {
    std::ofstream out(arriving, std::ios::trunc);
    out << "# What rustload deploy last sent to this device.\n" << table << "\n";
    if (!out) fail("cannot write {}", printable(arriving.string()));
  }
  fs::rename(arriving, file);
}

std::optional<DeployedBuild> last_deployed(const fs::path& device_dir) {
  const fs::path file = device_dir / "deployed.toml";
  if (!fs::exists(file)) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse_file(file.string());
  } catch (const toml::parse_error& error) {
    fail("{} cannot be read: {}", printable(file.string()), printable(std::string(error.description())));
  }
  DeployedBuild build;
  build.sha256 = table["sha256"].value_or(std::string());
  build.build_id = table["build_id"].value_or(std::string());
  build.library = table["library"].value_or(std::string());
  build.debug_file = table["debug_file"].value_or(std::string());
  return build;
}

}  // namespace rustload
