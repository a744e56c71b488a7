// Every setting of every command, resolved by one rule: the flag, then the RUSTLOAD_*
// variable, then the crate's [package.metadata.rustload], then the default; each value
// checked by the one rule for it (rules.h), with one line naming how it was given.
#pragma once

#include "device/device.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rustload {

struct Crate;

// The settings as the command line gives them.
struct SettingFlags {
  std::optional<std::string> glibc, device, rust, profile;
};

// --glibc and --device, declared once for every command that takes them (`with_glibc`:
// whether it takes --glibc at all: a command for a device read over SSH does not).
void add_device_options(CLI::App* sub, SettingFlags& flags, bool with_glibc = true);
// --rust and --profile, for the commands that build.
void add_toolchain_options(CLI::App* sub, SettingFlags& flags);

struct Settings {
  DeviceChoice device;      // a device folder, or an old device of a glibc
  bool device_given = false;  // by some layer (not the default)
  std::string rust = "current";
  bool small = false;                   // --profile small: built for size
  std::string cargo_profile = "release";
  bool nodelete = true;
};

// One setting as given, before its rule: its value, how it was given ("--glibc ",
// "RUSTLOAD_GLIBC=", "[package.metadata.rustload] glibc = "), and by which layer.
struct Given {
  std::string value, as;
  int layer = 0;  // 3 a flag, 2 a variable, 1 the crate's metadata
};
// The first of the flag, the variable and the crate's metadata that says something.
std::optional<Given> first_given(const std::optional<std::string>& flag, const std::string& flag_name,
                                 const char* variable, const std::optional<std::string>& metadata,
                                 const std::string& key);

// The Rust toolchain asked for (flag, then RUSTLOAD_RUST), checked: needed before the crate
// is read, since its cargo reads it.
std::string resolve_rust(const SettingFlags& flags);

// Resolves every setting; `crate` is the crate the command builds (nullptr: none, and the
// crate's metadata does not apply). Throws Failure (exit 2) for any value its rule refuses,
// whether or not another layer wins over it.
Settings resolve_settings(const SettingFlags& flags, const Crate* crate);

// The device the settings name.
std::unique_ptr<Device> settings_device(const Settings& settings);

// For the commands that work on the device itself (deploy, run, rollback): the device the
// flags or RUSTLOAD_DEVICE name, one that files can be put on. Without one, fails with how
// to give it: `purpose` ("to deploy to") and `usage` ("rustload deploy LIB") say the
// command's own words.
std::unique_ptr<Device> device_to_change(const SettingFlags& flags, std::string_view purpose, std::string_view usage);

}  // namespace rustload
