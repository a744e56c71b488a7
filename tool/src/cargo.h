// cargo, run for the device: none of the caller's Rust or cargo settings reach it; a
// cargo home of its own, kept in the cache, where Debian's registry, the kit's registry
// and the user's vendored folders stand in for crates.io, offline; the device's target,
// its rustc and rustdoc flags, and the emulator as the runner of tests.
#pragma once

#include "toolchain.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;
struct Command;
struct Crate;

struct CargoSetup {
  Toolchain toolchain;
  std::vector<fs::path> vendored;           // searched first, before Debian's registry
  std::vector<std::string> link_args;       // rustc's -C link-arg=..., each whole
  std::vector<std::string> runner;          // the program and arguments that run the device's programs
  std::optional<fs::path> target_dir;       // cargo's target folder; empty: cargo's own
  bool small = false;                       // release built for size
  bool line_tables = false;                 // release keeps line tables, split off afterwards
  fs::path cwd;                             // where cargo runs: the crate's folder
};

// The crate registry for crates.io: a folder of links to every crate of `sources`, in
// that order (the first of a name and version wins), kept in the cache and switched by a
// rename when what the sources hold changes. Its path stays the same for the same sources.
fs::path joined_registry(const std::vector<fs::path>& sources);

// Debian's registry, where its librust-*-dev packages put their crates.
fs::path debian_registry();

// The cargo command for `args` (build, test, metadata...), its environment made.
Command cargo_command(const CargoSetup& setup, const std::vector<std::string>& args);

// After a failed cargo run: one line naming what would provide a crate no source had, or
// the version of one that the manifest or the lock file asks for. Empty: none found.
std::string missing_crate_hint(const CargoSetup& setup, const Crate& crate, bool with_dev_dependencies);

// When no source here has any version of the crate `name`: one line naming the Debian
// package that would provide it, or the way to vendor it. Empty when a source has it.
std::string crate_not_here_hint(const CargoSetup& setup, const std::string& name);

// After a failed link: one line for each -lNAME the linker could not find, saying what
// provides it. `messages`: cargo's JSON messages.
std::vector<std::string> missing_library_hints(const std::string& messages, bool for_a_device);

// Cargo.lock keeps the version it had across a run of cargo: Rust 1.63's cargo (Debian's
// own, which plain cargo in the crate is) reads versions up to 3, and the current cargo
// writes version 4 whenever it rewrites the file. For registry and path sources the two say
// the same, so a version-3 file (or one this run wrote anew) is put back to version 3; a
// lock file with git sources, or one that was already version 4, is left as cargo wrote it.
// Made before cargo runs; the destructor puts the version back. For Rust 1.63, a version-4
// file is refused up front with the fix.
class KeptLockVersion {
 public:
  KeptLockVersion(const fs::path& workspace_root, const std::string& rust);
  ~KeptLockVersion();
  KeptLockVersion(const KeptLockVersion&) = delete;
  KeptLockVersion& operator=(const KeptLockVersion&) = delete;

 private:
  fs::path path_;
  long long kept_version_ = 3;
};

// Run as rustc by cargo and by build scripts: a --target naming the device's built-in
// target becomes the device's target file, so that probes see the device's target and
// its std. Returns whether it ran (it does not return when it did).
bool run_as_rustc_wrapper(int argc, char** argv);

}  // namespace rustload
