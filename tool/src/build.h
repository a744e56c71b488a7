// Building the crate as the device's application library, as `rustload build` does; used
// by the subcommands that build first (try, deploy, check in a crate).
#pragma once

#include "settings.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

// What the user asked for: flags first, then RUSTLOAD_* variables, then the crate's
// [package.metadata.rustload], then the defaults.
struct BuildRequest : SettingFlags {
  std::optional<fs::path> manifest_path;  // --manifest-path; else Cargo.toml found upward from here
  std::vector<fs::path> vendored;
  std::optional<fs::path> target_dir;  // --target-dir: cargo's target folder, over cargo's own settings
  bool verbose = false;                // -v: the cargo command said before it runs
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

// Builds it; progress on standard error. Throws Failure: exit 1 when cargo fails (it was not
// built: the verdict is no), 2 when the build cannot be set up.
BuiltLibrary build_crate(const BuildRequest& request);

// The same, for a command whose verdict is on the library (check, try): there a build that
// fails is a run that could not be set up, exit 2.
BuiltLibrary build_crate_to_judge(const BuildRequest& request);

}  // namespace rustload

namespace rustload {

// Runs the crate's tests on the emulated device (cargo test, the test programs under
// qemu-arm -cpu arm926 with the device's root), `test_args` given to each test program,
// each ended past `timeout_seconds`. Returns 0 when they passed, 1 when they failed, did
// not build or one was ended; throws Failure (130) when Ctrl-C or SIGTERM ended them.
int test_crate(const BuildRequest& request, const std::vector<std::string>& test_args, int timeout_seconds);

// Adds cargo's own selection flags (--features, -p, --lib, --release, ...) to `sub`, into
// request.cargo_args; `for_tests`: also those that select tests (--test NAME, --doc, ...).
void add_cargo_selection_options(CLI::App* sub, BuildRequest& request, bool for_tests);

}  // namespace rustload
