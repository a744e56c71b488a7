// Versions and cargo's version requirements ("^1.0", "~0.3", "=0.3.2", ">=1.2, <2",
// "1.*"), for saying whether a version Debian has meets what a crate asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rustload {

struct Version {
  long long major = 0, minor = 0, patch = 0;
  std::string pre;  // the pre-release, "alpha.1"; empty for a release
};

// "1.0.87", "0.3.2-beta.1", "1.0.87+build"; nothing when it is not one.
std::optional<Version> parse_version(std::string_view text);

// Whether `version` meets `requirement`, as cargo matches them. Throws nothing: a
// requirement it cannot read is not met.
bool meets(const Version& version, std::string_view requirement);

}  // namespace rustload
