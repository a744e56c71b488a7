/*
 * Merges what the command line, the environment and the crate's metadata say into one Settings.
 * first_given picks the strongest source for each setting and records its layer: 3 for a flag, 2
 * for a variable, 1 for metadata. resolve_settings then weighs glibc against device by those
 * layers, checks the values and fills in defaults. settings_device and device_to_change build the
 * Device from the result.
 */
#include "settings.h"

#include "crate.h"
#include "output.h"
#include "toolchain.h"

#include <toml++/toml.h>

#include <cstdlib>

namespace rustload {

// The options write into flags when the command line is parsed, so flags must outlive that.
// Without with_glibc the flag is not offered, yet resolve_settings still reads RUSTLOAD_GLIBC.
void add_device_options(CLI::App* sub, SettingFlags& flags, bool with_glibc) {
  if (with_glibc)
    sub->add_option("--glibc", flags.glibc,
                    "The device's glibc, 2.N, an old device of it (default 2.23; RUSTLOAD_GLIBC, glibc = in the crate's "
                    "metadata)");
  sub->add_option("--device", flags.device,
                  "A device read with rustload device add, its name or its folder (RUSTLOAD_DEVICE, device = in the "
                  "crate's metadata)");
}

void add_toolchain_options(CLI::App* sub, SettingFlags& flags) {
  sub->add_option("--rust", flags.rust, "The toolchain: current (default) or 1.63 (RUSTLOAD_RUST)");
  sub->add_option("--profile", flags.profile,
                  "small: built for size, with a standard library for size (current Rust); another name: the crate's "
                  "cargo profile (RUSTLOAD_PROFILE)");
}

// An empty variable counts as unset, but an empty flag or metadata value counts as given and hides
// the layers below it. The second field ends in its separator, so a message can put the value
// right after it: "--glibc " and "2.23".
std::optional<Given> first_given(const std::optional<std::string>& flag, const std::string& flag_name,
                                 const char* variable, const std::optional<std::string>& metadata,
                                 const std::string& key) {
  if (flag) return Given{*flag, flag_name + " ", 3};
  if (const char* value = getenv(variable); value && *value) return Given{value, std::string(variable) + "=", 2};
  if (metadata) return Given{*metadata, "[package.metadata.rustload] " + key + " = ", 1};
  return std::nullopt;
}

namespace {

// How a setting was given, for rules that say "--rust is ...": the flag's or variable's name.
std::string name_of(const Given& given) {
  std::string name = given.as;
  while (!name.empty() && (name.back() == ' ' || name.back() == '=')) name.pop_back();
  return name;
}

// The profiles cargo knows for the crate: its own four, and those the workspace's manifest
// or a .cargo/config.toml from the crate's folder upward defines.
bool is_cargo_profile(const std::string& name, const Crate& crate) {
  if (name == "dev" || name == "release" || name == "test" || name == "bench") return true;
  std::vector<fs::path> files{crate.workspace_root / "Cargo.toml"};
  // For a crate in /home/u/app this looks in /home/u/app, /home/u, /home and /; at the root
  // parent_path returns the same folder, which ends the loop.
  for (fs::path dir = crate.dir;; dir = dir.parent_path()) {
    files.push_back(dir / ".cargo" / "config.toml");
    files.push_back(dir / ".cargo" / "config");
    if (dir == dir.parent_path()) break;
  }
  for (const fs::path& file : files) {
    if (!fs::is_regular_file(file)) continue;
    try {
      const toml::table table = toml::parse_file(file.string());
      // A file without a profile section gives an empty view here rather than an error, so the
      // search goes on.
      if (table["profile"][name].is_table()) return true;
    } catch (const toml::parse_error&) {
      // cargo says what is wrong with its own files.
    }
  }
  return false;
}

}  // namespace

std::string resolve_rust(const SettingFlags& flags) {
  // No metadata is passed, so a crate cannot choose the toolchain; only the flag or the variable
  // can.
  if (auto rust = first_given(flags.rust, "--rust", "RUSTLOAD_RUST", std::nullopt, "rust"))
    return parse_rust(rust->value, name_of(*rust));
  return "current";
}

Settings resolve_settings(const SettingFlags& flags, const Crate* crate) {
  const CrateSettings none;
  const CrateSettings& metadata = crate ? crate->settings : none;
  Settings settings;
  settings.rust = resolve_rust(flags);
  if (flags.glibc && flags.device) fail("give --glibc or --device, not both: the device's glibc is its own");

  auto glibc = first_given(flags.glibc, "--glibc", "RUSTLOAD_GLIBC", metadata.glibc, "glibc");
  auto device = first_given(flags.device, "--device", "RUSTLOAD_DEVICE", metadata.device, "device");
  // The flags were compared above, so this catches two variables or two metadata keys.
  // RUSTLOAD_GLIBC with RUSTLOAD_DEVICE is refused, while --glibc with RUSTLOAD_DEVICE is settled
  // by layer below.
  if (glibc && device && glibc->layer == device->layer)
    fail("{}and {}both say what the device is: give one of them; a device's glibc is its own", glibc->as, device->as);
  settings.device_given = glibc || device;
  // Every value given is checked, the one that loses included.
  std::optional<Glibc> glibc_value;
  if (glibc) glibc_value = parse_glibc(glibc->value, glibc->as);
  std::optional<fs::path> folder;
  if (device) {
    // A device folder the crate's metadata names by a relative path is the crate's.
    std::string given = device->value;
    // In a crate at /home/u/app, "devices/box" becomes /home/u/app/devices/box. A bare "box" has
    // no slash and goes on as a name, and a path from a flag or variable is not tied to the crate.
    if (device->layer == 1 && crate && given.find('/') != std::string::npos && fs::path(given).is_relative())
      given = (crate->dir / given).string();
    folder = fs::path(device_folder(given)).lexically_normal();
    // lexically_normal keeps a trailing slash, so "/d/box/" has no filename; its parent path is
    // "/d/box".
    if (!folder->has_filename()) folder = folder->parent_path();
  }
  if (glibc && device) {
    // The one given by the nearer hand wins: a flag over the crate's own default.
    if (glibc->layer > device->layer) folder.reset();
    else glibc_value.reset();
  }
  settings.device.folder = folder;
  settings.device.glibc = glibc_value.value_or(default_glibc);
  if (glibc_value) settings.device.glibc_from = name_of(*glibc);

  if (auto profile = first_given(flags.profile, "--profile", "RUSTLOAD_PROFILE", metadata.profile, "profile")) {
    // "small" is taken here before cargo's profiles are looked at, so a crate's own profile of
    // that name cannot be selected.
    if (profile->value == "small") {
      if (settings.rust == "1.63")
        fail("{}small needs the current Rust: 1.63 cannot rebuild its standard library for size", profile->as);
      settings.small = true;
    } else if (profile->value.empty()) {
      fail("{}is empty: give small, or one of the crate's cargo profiles", profile->as);
    } else {
      // Without a crate there is no manifest to look in, and the name is accepted unchecked.
      if (crate && !is_cargo_profile(profile->value, *crate))
        fail("{}{} is no profile of the crate: give small, dev, release, or a profile its Cargo.toml defines "
             "([profile.{}])",
             profile->as, printable(profile->value), printable(profile->value));
      settings.cargo_profile = profile->value;
    }
  }
  settings.nodelete = metadata.nodelete.value_or(true);
  return settings;
}

std::unique_ptr<Device> settings_device(const Settings& settings) { return make_device(settings.device); }

}  // namespace rustload

namespace rustload {

std::unique_ptr<Device> device_to_change(const SettingFlags& flags, std::string_view purpose, std::string_view usage) {
  // Passing no crate keeps a device named in metadata from being picked; it must come from the
  // flag or the variable. A --glibc flag outranks RUSTLOAD_DEVICE, which leaves no folder and ends
  // in the failure below.
  const Settings settings = resolve_settings(flags, nullptr);
  if (!settings.device.folder)
    fail("give the device {}: {} --device NAME (or RUSTLOAD_DEVICE=NAME), one read with rustload device add NAME "
         "ssh://... (rustload device list names those read; rustload emulator start starts an emulated one, --device "
         "emulator)",
         purpose, usage);
  std::unique_ptr<Device> device = settings_device(settings);
  device->need_put();
  return device;
}

}  // namespace rustload
