// The toolchains where `make deps` puts them today (build/rust-current, build/rust-armel),
// until they are made in the per-user cache.
#include "toolchain.h"

#include "output.h"
#include "paths.h"
#include "process.h"

#include <fstream>

namespace rustload {

namespace {

const char* const device_target = "armv5te-unknown-linux-gnueabi";

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

fs::path toolchains_dir() {
  const Layout& tree = layout();
  if (tree.installed) fail("this rustload finds its toolchains in a build tree only, for now: run it from build/native");
  return tree.source_dir / "build";
}

[[noreturn]] void unavailable(const std::string& rust, const std::string& reason, const fs::path& dir) {
  std::string why = first_line(dir / "unavailable");
  fail("the {} Rust toolchain cannot be used: {}{} (make deps fetches it)", rust, reason,
       why.empty() ? "" : ": " + why);
}

bool has_std(const fs::path& lib_dir) {
  if (!fs::is_directory(lib_dir)) return false;
  for (const auto& entry : fs::directory_iterator(lib_dir))
    if (entry.path().filename().string().rfind("libstd-", 0) == 0 && entry.path().extension() == ".rlib") return true;
  return false;
}

}  // namespace

std::string parse_rust(const std::string& value, const std::string& given_as) {
  if (value == "current" || value == "1.63") return value;
  fail("{}{} is not a Rust toolchain here: give {}current (Debian 12's rustc-web, the default) or {}1.63 (Debian's rustc)",
       given_as, printable(value), given_as, given_as);
}

Toolchain toolchain(const std::string& rust, bool small) {
  Toolchain chain;
  chain.rust = rust;
  if (rust == "current") {
    const fs::path dir = toolchains_dir() / "rust-current";
    const fs::path usr = dir / "root" / "usr";
    chain.cargo = usr / "bin" / "cargo";
    chain.rustc = usr / "bin" / "rustc";
    chain.rustdoc = usr / "bin" / "rustdoc";
    if (!fs::exists(dir / "version") || !fs::exists(chain.cargo)) unavailable(rust, "it is not in " + dir.string(), dir);
    if (!has_std(usr / "lib" / "rustlib" / device_target / "lib"))
      unavailable(rust, "its armv5te standard library is not built", dir);
    const fs::path target_file = dir / (std::string(device_target) + ".json");
    if (!fs::exists(target_file)) unavailable(rust, "no " + target_file.string(), dir);
    chain.version = first_line(dir / "version");
    chain.version = chain.version.substr(0, chain.version.find('+'));
    chain.bin_dir = usr / "bin";
    chain.library_path = usr / "lib" / "x86_64-linux-gnu";
    chain.target = target_file.string();
    // A target file is an unstable feature of cargo and rustc, which this toolchain allows.
    chain.env = {{"RUSTC_BOOTSTRAP", "1"}, {"CARGO_UNSTABLE_JSON_TARGET_SPEC", "true"}};
    if (small) {
      status("Building", "the standard library for size, once (about a minute)");
      Command build;
    build.argv = {(toolchains_dir().parent_path() / "scripts" / "fetch-rust-current").string(), "--std", "small",
                     dir.string()};
      build.out = Command::Output::to_stderr;
      // One build at a time: the script's own folder is the lock, as make deps takes it.
      build.argv.insert(build.argv.begin(), {"flock", dir.string()});
      if (!run(build).ok())
        fail("the standard library for size could not be built: {}", first_line(dir / "unavailable-small"));
      chain.rustflags.push_back("--sysroot=" + (dir / "sysroot-small").string());
    }
    return chain;
  }
  if (rust == "1.63") {
    if (small) fail("--profile small needs the current Rust: 1.63 cannot rebuild its standard library for size");
    const fs::path dir = toolchains_dir() / "rust-armel";
    chain.cargo = "/usr/bin/cargo";
    chain.rustc = "/usr/bin/rustc";
    chain.rustdoc = "/usr/bin/rustdoc";
    if (!fs::exists(chain.cargo) || !fs::exists(chain.rustc))
      fail("the 1.63 Rust toolchain cannot be used: Debian's rustc and cargo are not installed (make deps installs them)");
    if (!has_std(dir / "sysroot" / "usr" / "lib" / "rustlib" / device_target / "lib"))
      unavailable(rust, "Debian's armel standard library is not in " + dir.string(), dir);
    chain.version = first_line(dir / "version");
    chain.version = chain.version.substr(0, chain.version.find('+'));
    chain.bin_dir = "/usr/bin";
    chain.target = device_target;
    // Built with Debian's host standard library, run with the armel one for the device.
    chain.rustflags.push_back("--sysroot=" + (dir / "sysroot" / "usr").string());
    return chain;
  }
  parse_rust(rust, "--rust ");
  return chain;
}

}  // namespace rustload
