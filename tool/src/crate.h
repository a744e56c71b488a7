// The crate rustload runs in: its Cargo.toml (found upward from the working folder, as
// cargo finds it, or given), read through `cargo metadata`; its workspace and cargo's
// target folder; and its [package.metadata.rustload] settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;
struct Toolchain;

// [package.metadata.rustload], each key as the crate gives it.
struct CrateSettings {
  std::optional<std::string> glibc, device, profile;
  std::optional<bool> nodelete;
};

// A dependency as the manifest asks for it.
struct CrateDependency {
  std::string name;  // the package's name (not a rename)
  std::string req;   // "^1.0", "=0.3.2", as cargo metadata normalises it
  std::string kind;  // "normal", "dev" or "build"
  bool from_crates_io = false;
  bool optional = false;               // built only when a feature of the crate asks for it
  bool uses_default_features = true;
  std::vector<std::string> features;  // its features the manifest turns on
};

struct Crate {
  fs::path manifest;        // the package's Cargo.toml
  fs::path dir;             // its folder
  fs::path workspace_root;  // the workspace's folder (its Cargo.lock is there)
  fs::path target_dir;      // cargo's target folder, as cargo's own settings put it
  std::string name;
  std::optional<std::string> cdylib;  // the name of its cdylib target, when it has one
  bool has_doc_tests = false;         // a library target whose doc tests cargo test runs
  CrateSettings settings;
  std::vector<CrateDependency> dependencies;  // of every package of the workspace
};

// The Cargo.toml of the crate: `given` (a file, or a folder holding one), else the first
// found upward from the working folder. Throws Failure with the fix.
fs::path find_manifest(const std::optional<fs::path>& given);

// Reads the crate with the toolchain's cargo (`cargo metadata --no-deps`), run in the
// crate's folder, so that its own .cargo/config.toml applies. `package`: cargo's -p, for a
// workspace's manifest.
Crate read_crate(const fs::path& manifest, const Toolchain& toolchain, const std::optional<std::string>& package);

}  // namespace rustload
