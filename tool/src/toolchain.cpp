// The toolchains in the cache, TOOLCHAINS = cache_dir()/toolchains:
//   rust-web-VERSION/usr       rustc-web and its packages of that Debian version, unpacked
//   target-KEY/armv5te-unknown-linux-gnueabi.json   the device's target, as rustc prints
//                              the built-in one, with max-atomic-width 64
//   std-KIND-KEY/              a standard library built for that target (KIND default or
//                              small): sysroot/ (rustc's --sysroot), usr and the target file
//                              (links to what it was built with), toolchain.json
//   rust-1.63-VERSION/         Debian's armel standard library of rustc VERSION, unpacked
//                              (usr/, rustc's --sysroot), toolchain.json
//   current, current-small, 1.63   links to the folder each was last had from
// One staleness rule: a folder's name says what it was made from (a version, or a KEY
// digested from the version, the target file's content and the build's recipe), so a
// change of any of them makes another folder, and a folder once made is never changed.
// Each is made once, under a lock, and renamed into place whole (make_once).
#include "toolchain.h"

#include "cache.h"
#include "debian_packages.h"
#include "output.h"
#include "paths.h"
#include "process.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace rustload {

namespace {

using json = nlohmann::ordered_json;

const std::string device_target = "armv5te-unknown-linux-gnueabi";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

fs::path toolchains_dir() { return cache_dir() / "toolchains"; }

// "1.96.0" from Debian's "1.96.0+dfsg1-1~deb12u2".
std::string upstream_release(std::string version) {
  if (auto colon = version.find(':'); colon != std::string::npos) version = version.substr(colon + 1);
  return version.substr(0, version.find_first_of("+-~"));
}

PackageLists& apt() {
  static std::unique_ptr<PackageLists> lists;
  if (!lists) lists = std::make_unique<PackageLists>();
  return *lists;
}

// A value looked up in apt's lists or dpkg's status, kept in the cache while `source` has
// not changed since: opening apt's cache takes a moment, and every build asks.
std::string remembered(const std::string& name, const fs::path& source, const std::function<std::string()>& look_up) {
  const fs::path kept = toolchains_dir() / (name + ".kept");
  std::error_code missing;
  auto changed = fs::last_write_time(source, missing);
  if (!missing && fs::exists(kept) && fs::last_write_time(kept) > changed) {
    std::string value = read_file(kept);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty()) return value;
  }
  std::string value = look_up();
  write_file_atomically(kept, value + "\n");
  return value;
}

// The environment the unpacked tools run in, nothing of the caller's: they find their
// libraries through LD_LIBRARY_PATH; what else they need is the machine's.
std::map<std::string, std::optional<std::string>> unpacked_env(const fs::path& usr, const fs::path& home) {
  return {{"PATH", (usr / "bin").string() + ":/usr/bin:/bin"},
          {"HOME", home.string()},
          {"LD_LIBRARY_PATH", (usr / "lib" / "x86_64-linux-gnu").string()},
          {"LC_ALL", "C"}};
}

std::string joined(const std::vector<std::string>& items, const std::string& between) {
  std::string all;
  for (const auto& item : items) all += (all.empty() ? "" : between) + item;
  return all;
}

void fetch_into(const std::vector<PackageVersion>& packages, const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& package : packages) names.push_back(package.wanted());
  statusf("Fetching", "{} package{}: {}", packages.size(), packages.size() == 1 ? "" : "s", joined(names, " "));
  TemporaryDir download(dir, "download");
  download_packages(packages, download.path());
  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(download.path()))
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  std::sort(debs.begin(), debs.end());
  if (debs.size() != packages.size())
    fail("apt-get download {} gave {} packages, not {}", joined(names, " "), debs.size(), packages.size());
  for (size_t index = 0; index < debs.size(); ++index) {
    const auto bytes = static_cast<double>(fs::file_size(debs[index]));
    statusf("Unpacking", "{} ({}, {} of {})", debs[index].filename().string(),
            bytes >= 1e6 ? fmt::format("{:.1f} MB", bytes / 1e6) : fmt::format("{:.0f} kB", bytes / 1e3), index + 1,
            debs.size());
    unpack_deb(debs[index], dir);
  }
}

// ---- toolchain.json: what the subcommands, CMake and the scripts read of a toolchain.

json described(const Toolchain& toolchain) {
  json out;
  out["rust"] = toolchain.rust;
  out["version"] = toolchain.version;
  out["cargo"] = toolchain.cargo.string();
  out["rustc"] = toolchain.rustc.string();
  out["rustdoc"] = toolchain.rustdoc.string();
  out["bin_dir"] = toolchain.bin_dir.string();
  out["library_path"] = toolchain.library_path ? json(toolchain.library_path->string()) : json();
  out["rustflags"] = toolchain.rustflags;
  out["target"] = toolchain.target;
  out["env"] = toolchain.env;
  return out;
}

Toolchain read_description(const fs::path& file) {
  try {
    json in = json::parse(read_file(file));
    Toolchain toolchain;
    toolchain.rust = in.at("rust").get<std::string>();
    toolchain.version = in.at("version").get<std::string>();
    toolchain.cargo = in.at("cargo").get<std::string>();
    toolchain.rustc = in.at("rustc").get<std::string>();
    toolchain.rustdoc = in.at("rustdoc").get<std::string>();
    toolchain.bin_dir = in.at("bin_dir").get<std::string>();
    if (!in.at("library_path").is_null()) toolchain.library_path = in.at("library_path").get<std::string>();
    toolchain.rustflags = in.at("rustflags").get<std::vector<std::string>>();
    toolchain.target = in.at("target").get<std::string>();
    toolchain.env = in.at("env").get<std::map<std::string, std::string>>();
    return toolchain;
  } catch (const json::exception& broken) {
    fail("{} cannot be read ({}): remove that folder, and rustload setup makes it again", printable(file.parent_path().string()),
         broken.what());
  }
}

std::string link_name(const std::string& rust, bool small) { return rust + (small ? "-small" : ""); }

// Points the link TOOLCHAINS/NAME at `folder`, with a rename, so that it is never missing.
void point_link(const std::string& name, const fs::path& folder) {
  const fs::path link = toolchains_dir() / name;
  std::error_code none;
  if (fs::read_symlink(link, none) == folder.filename()) return;
  const fs::path temporary = toolchains_dir() / fmt::format("{}.new.{}", name, getpid());
  fs::remove(temporary, none);
  fs::create_symlink(folder.filename(), temporary);
  fs::rename(temporary, link);
}

// ---- the current Rust

std::string current_version() {
  return remembered("current-candidate", "/var/lib/apt/lists", [] {
    auto version = apt().candidate("rustc-web");
    if (!version)
      fail("rustc-web is not in the package lists (Debian 12 has it in bookworm-security): as root, run apt-get update");
    return *version;
  });
}

// rustc-web, cargo-web, the host standard library, the standard library's source, and
// what they run on of their own (libstd-rust-web-1.96, libllvm22), named in their Depends.
std::vector<PackageVersion> current_packages(const std::string& version) {
  std::vector<PackageVersion> packages{
      {"rustc-web", version}, {"cargo-web", version}, {"libstd-rust-web-dev", version}, {"rust-web-src", version}};
  for (size_t i = 0; i < packages.size(); ++i)
    for (const auto& alternatives : apt().depends(packages[i]))
      for (const auto& name : alternatives) {
        bool ours = starts_with(name, "libstd-rust-web-") || starts_with(name, "libllvm");
        bool listed = std::any_of(packages.begin(), packages.end(), [&](const auto& p) { return p.name == name; });
        if (!ours || listed) continue;
        if (auto candidate = apt().candidate(name)) packages.push_back({name, *candidate});
      }
  return packages;
}

// What the unpacked packages depend on, other than each other, must be installed
// (libgit2, libcurl, libz3, ...): installing it is root's, and plain libraries.
void check_needs(const std::vector<PackageVersion>& packages, const std::string& what) {
  std::vector<std::string> missing;
  for (const auto& package : packages)
    for (const auto& alternatives : apt().depends(package)) {
      bool met = std::any_of(alternatives.begin(), alternatives.end(), [&](const std::string& name) {
        return apt().satisfied(name) ||
               std::any_of(packages.begin(), packages.end(), [&](const auto& p) { return p.name == name; });
      });
      if (!met && std::find(missing.begin(), missing.end(), alternatives.front()) == missing.end())
        missing.push_back(alternatives.front());
    }
  if (!missing.empty())
    fail("{} needs {}, not installed here: as root, run apt-get install --no-install-recommends {}", what,
         joined(missing, ", "), joined(missing, " "));
}

fs::path fetch_current(const std::string& version) {
  const fs::path place = toolchains_dir() / ("rust-web-" + version);
  if (made_whole(place)) return place;
  const std::string what = "the current Rust, " + upstream_release(version);
  auto packages = current_packages(version);
  check_needs(packages, what);
  return make_once(place, what, [&](const fs::path& dir) {
    fetch_into(packages, dir);
    const fs::path usr = dir / "usr";
    status("Checking", "that the unpacked rustc and cargo run");
    for (const char* tool : {"rustc", "cargo"}) {
      Command check;
    check.argv = {(usr / "bin" / tool).string(), "--version"};
      check.clear_env = true;
      check.env = unpacked_env(usr, dir);
      check.err = Command::Output::capture;
      Result result = run(check);
      if (!result.ok())
        fail("the unpacked {} {} does not run ({}): {}", tool, version, result.describe(),
             printable(result.err.substr(0, result.err.find('\n'))));
    }
  });
}

// The built-in target with 64-bit atomics (through the kernel's __kuser_cmpxchg64) and
// nothing else changed, under the built-in name, so that build scripts see the usual
// TARGET.
fs::path target_file(const fs::path& usr, const std::string& version) {
  const std::string recipe = "the built-in " + device_target + ", max-atomic-width 64";
  const fs::path place = toolchains_dir() / ("target-" + content_key(version + "\n" + recipe));
  const std::string name = device_target + ".json";
  make_once(place, "the device's target", [&](const fs::path& dir) {
    Command print;
    print.argv = {(usr / "bin" / "rustc").string(), "-Z", "unstable-options", "--print", "target-spec-json", "--target",
                   device_target};
    print.clear_env = true;
    print.env = unpacked_env(usr, dir);
    print.env["RUSTC_BOOTSTRAP"] = "1";
    json target;
    try {
      target = json::parse(output_of(print));
    } catch (const json::exception& broken) {
      fail("rustc's {} target cannot be read: {}", device_target, broken.what());
    }
    if (!target.is_object() || target.value("max-atomic-width", json()) != 32)
      fail("rustc's {} target does not say \"max-atomic-width\": 32; not changed", device_target);
    target["max-atomic-width"] = 64;
    write_file_atomically(dir / name, target.dump(2) + "\n");
  });
  return place / name;
}

struct StdRecipe {
  std::string kind, features, opt_level;
};
// std's default features, as Rust's own distribution has them.
const StdRecipe default_std{"default", "panic-unwind,backtrace", "3"};
// No backtrace symbolisation (addr2line, gimli, miniz_oxide), code chosen for size.
const StdRecipe small_std{"small", "panic-unwind,optimize_for_size", "\"z\""};

// panic_abort alone is compiled for the abort strategy, as Rust's own build does: rustc
// refuses to link a crate built with panic = "abort" against a panic_abort that is not.
const char* rustc_for_std = R"(#!/bin/sh
rustc=$1
shift
previous=
for arg in "$@"; do
  if [ "$previous" = --crate-name ] && [ "$arg" = panic_abort ]; then
    exec "$rustc" "$@" -Cpanic=abort
  fi
  previous=$arg
done
exec "$rustc" "$@"
)";

// cargo's own progress ("Compiling core ..."), shown as it comes; and, while it is quiet
// (std alone takes half a minute), every few seconds a line that says for how long it has
// been building.
class BuildProgress {
 public:
  explicit BuildProgress(std::string what)
      : what_(std::move(what)), ticker_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
            if (std::chrono::steady_clock::now() - last_ >= quiet_) {
              statusf("Building", "{} ... {} s", what_, seconds_since(started_));
              last_ = std::chrono::steady_clock::now();
            }
        }) {}
  ~BuildProgress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    ticker_.join();
  }
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  void said(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    fputs((printable(line) + "\n").c_str(), stderr);
    fflush(stderr);
    heard_on_stderr();
    last_ = std::chrono::steady_clock::now();
  }
  long long seconds() const { return seconds_since(started_); }

 private:
  static long long seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  }
  const std::chrono::seconds quiet_{5};
  const std::string what_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = started_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread ticker_;  // last: it starts once the rest is made
};

// The first line cargo said that names an error, or its last.
std::string reason_in(const std::string& said) {
  std::istringstream lines(said);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (starts_with(line, "error")) return line;
    if (!line.empty()) last = line;
  }
  return last;
}

fs::path build_std(const fs::path& usr, const std::string& version, const fs::path& target, const StdRecipe& recipe) {
  const std::string release = upstream_release(version);
  const std::string crates = "std,panic_abort,panic_unwind,test";
  const std::string recipe_text =
      fmt::format("rust {}\ntarget {}\ncrates {}, panic_abort for abort\nfeatures {}\nopt-level {}\nembed-bitcode\n", version,
                  content_key(read_file(target)), crates, recipe.features, recipe.opt_level);
  const fs::path place = toolchains_dir() / fmt::format("std-{}-{}", recipe.kind, content_key(recipe_text));
  if (made_whole(place)) return place;
  const std::string what = fmt::format("the {} {} standard library of Rust {}", recipe.kind, device_target, release);
  return make_once(place, what, [&](const fs::path& dir) {
    const fs::path src = usr / "lib" / "rustlib" / "src" / "rust";
    if (!fs::is_directory(src / "library" / "vendor")) fail("rust-web-src {} has no library/vendor folder", version);
    // A crate of nothing, built with -Z build-std, whose dependencies are the standard
    // library's crates. Only the vendored folder stands in for crates.io: nothing is fetched.
    const fs::path build = dir / "build";
    fs::create_directories(build / "crate" / "src");
    write_file_atomically(build / "crate" / "Cargo.toml",
                          fmt::format("[package]\nname = \"device_std_seed\"\nversion = \"0.0.0\"\nedition = \"2021\"\n"
                                      "publish = false\n\n[profile.release]\npanic = \"unwind\"\nopt-level = {}\n",
                                      recipe.opt_level));
    write_file_atomically(build / "crate" / "src" / "lib.rs", "#![no_std]\n");
    write_file_atomically(build / "home" / "config.toml",
                          fmt::format("[source.crates-io]\nreplace-with = \"rust-std-vendored\"\n[source.rust-std-vendored]\n"
                                      "directory = {}\n[net]\noffline = true\n",
                                      json((src / "library" / "vendor").string()).dump()));
    write_file_atomically(build / "rustc-for-std", rustc_for_std, fs::perms(0755));

    status("Building", what + " from its source (once; about a minute)");
    Command cargo;
    cargo.argv = {(usr / "bin" / "cargo").string(), "build", "--release", "--offline", "--target", target.string(), "-Z",
                   "json-target-spec", "-Z", "build-std=" + crates, "-Z", "build-std-features=" + recipe.features,
                   "--target-dir", (build / "target").string()};
    cargo.cwd = build / "crate";
    cargo.clear_env = true;
    cargo.env = unpacked_env(usr, build / "home");
    // embed-bitcode: the rlibs carry LLVM bitcode, as Rust's own do, so that crates built
    // with lto = true link against them. The source's paths, as panic messages and debug
    // information name them, are the same wherever the cache is.
    const std::string remapped = "=/usr/src/rustc-" + release;
    const std::string flags = fmt::format("-Cembed-bitcode=yes\x1f--remap-path-prefix={}{}\x1f--remap-path-prefix={}{}",
                                          src.string(), remapped, fs::canonical(src).string(), remapped);
    cargo.env.insert({{"CARGO_HOME", (build / "home").string()},
                      {"RUSTC_BOOTSTRAP", "1"},
                      {"RUSTC", (usr / "bin" / "rustc").string()},
                      {"RUSTC_WRAPPER", (build / "rustc-for-std").string()},
                      {"CARGO_ENCODED_RUSTFLAGS", flags},
                      {"CARGO_TARGET_ARMV5TE_UNKNOWN_LINUX_GNUEABI_LINKER", "arm-linux-gnueabi-gcc"}});
    cargo.out = Command::Output::to_stderr;
    cargo.err = Command::Output::capture;
    BuildProgress progress("the " + recipe.kind + " standard library");
    cargo.on_error_line = [&progress](const std::string& line) { progress.said(line); };
    Result built = run(cargo);
    if (!built.ok()) fail("building {} failed: {}", what, printable(reason_in(built.err)));

    const fs::path lib = dir / "sysroot" / "lib" / "rustlib" / device_target / "lib";
    fs::create_directories(lib);
    for (const auto& entry : fs::directory_iterator(build / "target" / device_target / "release" / "deps")) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".rlib" && starts_with(name, "lib") && !starts_with(name, "libdevice_std_seed-"))
        fs::copy_file(entry.path(), lib / name);
    }
    write_file_atomically(dir / "build.log", built.err);
    fs::remove_all(build);
    // What it was built with, beside it.
    fs::create_symlink(fs::path("..") / fs::relative(usr, toolchains_dir()), dir / "usr");
    fs::create_symlink(fs::path("..") / fs::relative(target, toolchains_dir()), dir / target.filename());

    Toolchain toolchain;
    toolchain.rust = "current";
    toolchain.version = release;
    toolchain.cargo = usr / "bin" / "cargo";
    toolchain.rustc = usr / "bin" / "rustc";
    toolchain.rustdoc = usr / "bin" / "rustdoc";
    toolchain.bin_dir = usr / "bin";
    toolchain.library_path = usr / "lib" / "x86_64-linux-gnu";
    toolchain.rustflags = {"--sysroot=" + (place / "sysroot").string()};
    // A target file is taken only as an unstable feature, which RUSTC_BOOTSTRAP allows
    // for this toolchain.
    toolchain.target = target.string();
    toolchain.env = {{"RUSTC_BOOTSTRAP", "1"}, {"CARGO_UNSTABLE_JSON_TARGET_SPEC", "true"}};
    write_file_atomically(dir / "toolchain.json", described(toolchain).dump(2) + "\n");
    statusf("Built", "{} in {} s", what, progress.seconds());
  });
}

Toolchain current(bool small) {
  const std::string version = current_version();
  const fs::path usr = fetch_current(version) / "usr";
  const fs::path target = target_file(usr, version);
  const fs::path std = build_std(usr, version, target, small ? small_std : default_std);
  point_link(link_name("current", small), std);
  return read_description(std / "toolchain.json");
}

// ---- Debian's 1.63

// Debian's armel standard library of exactly the installed rustc's version: the standard
// library must come from the same build of the Rust sources as the compiler. Installed as
// a multiarch package it would conflict, so it is downloaded and unpacked.
Toolchain debian_163() {
  for (const char* tool : {"rustc", "cargo"})
    if (!fs::exists(fs::path("/usr/bin") / tool))
      fail("Debian's {} is not installed: as root, run apt-get install rustc cargo", tool);
  const std::string version = remembered("rustc-installed", "/var/lib/dpkg/status", [] {
    auto installed = apt().installed("rustc");
    if (!installed) fail("Debian's rustc is not installed: as root, run apt-get install rustc cargo");
    return *installed;
  });
  const fs::path place = toolchains_dir() / ("rust-1.63-" + version);
  make_once(place, "Debian's armel Rust standard library " + version, [&](const fs::path& dir) {
    const PackageVersion dev{"libstd-rust-dev:armel", version};
    if (!apt().has_architecture("armel"))
      fail("Debian's armel Rust standard library needs dpkg's armel architecture: as root, run "
           "dpkg --add-architecture armel && apt-get update");
    if (!apt().has(dev)) fail("{} is not in the package lists: as root, run apt-get update", dev.wanted());
    std::vector<PackageVersion> packages{dev};
    for (const auto& alternatives : apt().depends(dev))
      if (starts_with(alternatives.front(), "libstd-rust-")) packages.push_back({alternatives.front(), version});
    fetch_into(packages, dir);
    const fs::path lib = dir / "usr" / "lib" / "rustlib" / device_target / "lib";
    bool has_std = fs::is_directory(lib) && std::any_of(fs::directory_iterator(lib), fs::directory_iterator(), [](const auto& entry) {
                     return starts_with(entry.path().filename().string(), "libstd-");
                   });
    if (!has_std) fail("{} has no {} standard library", dev.wanted(), device_target);

    Toolchain toolchain;
    toolchain.rust = "1.63";
    toolchain.version = upstream_release(version);
    toolchain.cargo = "/usr/bin/cargo";
    toolchain.rustc = "/usr/bin/rustc";
    toolchain.rustdoc = "/usr/bin/rustdoc";
    toolchain.bin_dir = "/usr/bin";
    // Built with Debian's host standard library, run with the armel one for the device.
    toolchain.rustflags = {"--sysroot=" + (place / "usr").string()};
    toolchain.target = device_target;
    write_file_atomically(dir / "toolchain.json", described(toolchain).dump(2) + "\n");
  });
  point_link("1.63", place);
  return read_description(place / "toolchain.json");
}

}  // namespace

std::string parse_rust(const std::string& value, const std::string& given_as) {
  if (value == "current" || value == "1.63") return value;
  fail("{} is '{}': it is current (Debian 12's rustc-web) or 1.63 (Debian's rustc)", given_as, printable(value));
}

Toolchain toolchain(const std::string& rust, bool small) {
  if (rust == "1.63") {
    if (small) fail("--profile small needs the current Rust: 1.63 cannot rebuild its standard library for size");
    return debian_163();
  }
  return current(small);
}

fs::path toolchain_description(const std::string& rust, bool small) {
  return toolchains_dir() / link_name(rust, small) / "toolchain.json";
}

void fail_if_toolchains_damaged(const std::string& what_failed) {
  if (const std::string damage = damage_under(toolchains_dir()); !damage.empty())
    fail("{} failed inside the toolchain, not in the crate: {}; rustload setup checks the cache and makes that "
         "again",
         what_failed, damage);
}

}  // namespace rustload
