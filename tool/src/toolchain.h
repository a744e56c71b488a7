// The Rust toolchains that build for the device, made once per user in the cache:
//   current  Debian 12's rustc-web and cargo-web, unpacked (never installed: installed,
//            rustc-web would remove Debian's rustc and cargo), with the armv5te standard
//            library built from rust-web-src for the device's target, which is the
//            built-in armv5te-unknown-linux-gnueabi with 64-bit atomics; and, on first
//            use, a second standard library built for size.
//   1.63     Debian's own rustc and cargo, with Debian's armel standard library unpacked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct Toolchain {
  std::string rust;       // "current" or "1.63"
  std::string version;    // "1.96.0"
  fs::path cargo, rustc, rustdoc;
  fs::path bin_dir;       // put first on PATH for cargo
  std::optional<fs::path> library_path;  // LD_LIBRARY_PATH the unpacked toolchain runs with
  std::vector<std::string> rustflags;    // for the device's target: --sysroot=...
  std::string target;     // what cargo's --target is: a name, or the target file's path
  std::map<std::string, std::string> env;  // RUSTC_BOOTSTRAP and the like, for cargo
};

// "current" or "1.63", as the user gave it (--rust, RUSTLOAD_RUST, the crate's metadata).
// Throws Failure with the fix for any other.
std::string parse_rust(const std::string& value, const std::string& given_as);

// The toolchain, fetched and built into the cache when it is not there yet (with progress
// on standard error); `small`: with the standard library built for size. Throws Failure
// (exit 2) with the reason and the fix when it cannot be had.
Toolchain toolchain(const std::string& rust, bool small);

// The file that describes that toolchain as toolchain() last had it (its fields, as JSON),
// for CMake and the scripts: cache_dir()/toolchains/{current,current-small,1.63}/toolchain.json.
fs::path toolchain_description(const std::string& rust, bool small);

// For a build that failed (`what_failed`: "the build of app"): fails (exit 2), naming
// rustload setup, when a toolchain in the cache is damaged (a file's size is not what was
// recorded when it was made), so that the crate is not blamed for it.
void fail_if_toolchains_damaged(const std::string& what_failed);

}  // namespace rustload
