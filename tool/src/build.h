// Building the crate as the device's application library, as `rustload build` does; used
// by the subcommands that build first (try, deploy, check in a crate).
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

// What the user asked for: flags first, then RUSTLOAD_* variables, then the crate's
// [package.metadata.rustload], then the defaults.
struct BuildRequest {
  std::optional<fs::path> manifest_path;  // --manifest-path; else Cargo.toml found upward from here
  std::optional<std::string> glibc, device, rust, profile;
  std::vector<fs::path> vendored;
  // cargo's own selection flags, passed on as given: --features, -p, --release, ...
  std::vector<std::string> cargo_args;
};

struct BuiltLibrary {
  fs::path library;     // the cdylib, stripped as shipped
  fs::path debug_file;  // its line tables, found by the library's GNU build-id (may be empty)
  std::string glibc;    // the glibc it was linked for, "2.23"
  std::optional<fs::path> device;  // the device folder it was built for
};

// Adds --manifest-path, --glibc, --device, --rust, --profile, --vendored to `sub`.
void add_build_options(CLI::App* sub, BuildRequest& request);

// Whether the working folder (or --manifest-path) is in a crate.
bool in_crate(const BuildRequest& request);

// Builds it; progress on standard error. Throws Failure with cargo's status (or 2).
BuiltLibrary build_crate(const BuildRequest& request);

}  // namespace rustload
