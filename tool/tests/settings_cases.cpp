// The settings resolver, by a table of cases: each setting given by a flag, a RUSTLOAD_*
// variable or the crate's [package.metadata.rustload], the nearer winning, every value
// given checked by its rule (the losing one too), and the line of each refusal. Each case
// printed; the exit status says whether every one came out as the table says.
#include "crate.h"
#include "output.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using rustload::Failure;

// One row of the table: what is given in each of the three places, and what has to come out. A
// null `refusal` means the row must resolve; otherwise it must be refused, and the expected glibc,
// device and profile are not compared.
struct Case {
  const char* what;
  rustload::SettingFlags flags;
  const char* glibc_variable;   // RUSTLOAD_GLIBC, or nullptr
  const char* device_variable;  // RUSTLOAD_DEVICE, or nullptr
  rustload::CrateSettings metadata;
  // Whether the resolver is handed the crate at all. The metadata is filled in either way, so a
  // row can show that it is not read outside the crate's build.
  bool in_crate;
  // What comes out: the glibc and device folder's name (empty: none), or the refusal.
  const char* glibc;
  const char* device;
  const char* refusal;  // a part of its line; exit status 2
  // Last and with a default, so that only a row expecting another profile has to name it.
  const char* cargo_profile = "release";
};

// The stream is a temporary, closed at the end of its statement, so the text is on disk when this
// returns and the resolver can read it.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

int main() {
  char home_template[] = "/tmp/settings-cases.XXXXXX";
  const fs::path home = mkdtemp(home_template);
  // Points the tool at a fresh folder before anything is resolved, so that the user's own devices
  // do not decide a case.
  setenv("RUSTLOAD_HOME", home.c_str(), 1);
  // Clears what the caller's shell may have set. The loop sets only the first two again, so the
  // Rust and the profile come from flags, metadata or defaults in every row.
  for (const char* name : {"RUSTLOAD_GLIBC", "RUSTLOAD_DEVICE", "RUSTLOAD_RUST", "RUSTLOAD_PROFILE"}) unsetenv(name);
  // The one device that exists. Its glibc, 2.17, differs from the default 2.23 and from the 2.28
  // other rows give, so the version that comes out shows which source won.
  write(home / "data/devices/lab/device.toml", "name = 'lab'\nsource = '/x'\nglibc = '2.17'\n");
  fs::create_directories(home / "data/devices/lab/root");
  rustload::Crate crate;
  crate.dir = crate.workspace_root = home / "crate";
  // Declares the profile `fast`, which one row selects; `huge` is refused because it is not
  // declared here.
  write(crate.dir / "Cargo.toml", "[package]\nname = 'c'\nversion = '0.1.0'\n\n[profile.fast]\ninherits = 'release'\n");

  using Flags = rustload::SettingFlags;
  using Metadata = rustload::CrateSettings;
  // The glibc and the device are one choice, made at the nearest place that gives either. With
  // --glibc 2.28 over the metadata's device lab, the result is 2.28 and no device folder, not
  // lab's 2.17. Refusals are matched by a part of their line, so "is newer than 2." holds whatever
  // the toolchain's newest glibc is.
  const Case cases[] = {
      {"nothing given: the default", {}, nullptr, nullptr, {}, false, "2.23", "", nullptr},
      {"a flag", Flags{.glibc = "2.17"}, nullptr, nullptr, {}, false, "2.17", "", nullptr},
      {"a variable", {}, "2.28", nullptr, {}, false, "2.28", "", nullptr},
      {"the crate's metadata", {}, nullptr, nullptr, Metadata{.glibc = "2.17"}, true, "2.17", "", nullptr},
      {"the metadata outside the crate's build is not read", {}, nullptr, nullptr, Metadata{.glibc = "2.17"}, false,
       "2.23", "", nullptr},
      {"the flag over the variable", Flags{.glibc = "2.17"}, "2.28", nullptr, {}, false, "2.17", "", nullptr},
      {"the variable over the metadata", {}, "2.28", nullptr, Metadata{.glibc = "2.17"}, true, "2.28", "", nullptr},
      {"a device by flag", Flags{.device = "lab"}, nullptr, nullptr, {}, false, "2.17", "lab", nullptr},
      {"--glibc over the metadata's device", Flags{.glibc = "2.28"}, nullptr, nullptr, Metadata{.device = "lab"}, true,
       "2.28", "", nullptr},
      {"RUSTLOAD_DEVICE over the metadata's glibc", {}, nullptr, "lab", Metadata{.glibc = "2.28"}, true, "2.17", "lab",
       nullptr},
      {"newer than the toolchain's", Flags{.glibc = "2.99"}, nullptr, nullptr, {}, false, "", "", "--glibc 2.99 is newer than 2."},
      {"a word", Flags{.glibc = "banana"}, nullptr, nullptr, {}, false, "", "", "--glibc banana is not a glibc version"},
      {"three parts", {}, nullptr, nullptr, Metadata{.glibc = "2.23.1"}, true, "", "",
       "[package.metadata.rustload] glibc = 2.23.1 is not a glibc version"},
      {"older than EABI, by variable", {}, "2.3", nullptr, {}, false, "", "", "RUSTLOAD_GLIBC=2.3 is older than 2.4"},
      {"the losing value is checked too", Flags{.device = "lab"}, "3.0", nullptr, {}, false, "", "",
       "RUSTLOAD_GLIBC=3.0 is not a glibc version"},
      {"both flags", Flags{.glibc = "2.17", .device = "lab"}, nullptr, nullptr, {}, false, "", "",
       "give --glibc or --device, not both"},
      {"both in the metadata", {}, nullptr, nullptr, Metadata{.glibc = "2.17", .device = "lab"}, true, "", "",
       "both say what the device is"},
      {"no such device", {}, nullptr, "nosuch", {}, false, "", "", "there is no device nosuch"},
      {"not a device name", Flags{.device = "_lab"}, nullptr, nullptr, {}, false, "", "", "the device _lab is not a device name"},
      {"a profile of the crate", Flags{.profile = "fast"}, nullptr, nullptr, {}, true, "2.23", "", nullptr, "fast"},
      {"a profile the crate lacks", Flags{.profile = "huge"}, nullptr, nullptr, {}, true, "", "",
       "--profile huge is no profile of the crate"},
      {"small with 1.63", Flags{.rust = "1.63", .profile = "small"}, nullptr, nullptr, {}, false, "", "",
       "--profile small needs the current Rust"},
      {"an unknown Rust", Flags{.rust = "nightly"}, nullptr, nullptr, {}, false, "", "", "--rust is 'nightly'"},
  };
  int wrong = 0;
  for (const Case& entry : cases) {
    // Each variable is set or removed for every row, since the environment would otherwise carry a
    // value from one row into the next.
    entry.glibc_variable ? setenv("RUSTLOAD_GLIBC", entry.glibc_variable, 1) : unsetenv("RUSTLOAD_GLIBC");
    entry.device_variable ? setenv("RUSTLOAD_DEVICE", entry.device_variable, 1) : unsetenv("RUSTLOAD_DEVICE");
    crate.settings = entry.metadata;
    std::string got;
    bool right = false;
    try {
      // A null crate stands for a command run outside a crate's build.
      const rustload::Settings settings = rustload::resolve_settings(entry.flags, entry.in_crate ? &crate : nullptr);
      // Inside the try as well, so a refusal raised while the device is made counts like one from
      // the resolver.
      const auto device = rustload::settings_device(settings);
      // Only the folder's last name is compared, because the path above it holds the random part
      // of the temporary folder.
      const std::string folder = settings.device.folder ? settings.device.folder->filename().string() : "";
      got = "glibc " + device->glibc().text() + (folder.empty() ? "" : ", device " + folder) + ", profile " +
            settings.cargo_profile;
      // A row that should have been refused but resolved is wrong, whatever values it gave.
      right = !entry.refusal && device->glibc().text() == entry.glibc && folder == entry.device &&
              settings.cargo_profile == entry.cargo_profile;
    } catch (const Failure& failure) {
      got = "refused (" + std::to_string(failure.status) + "): " + failure.what();
      // Both the status and the text have to fit, so a refusal for another reason does not pass.
      // An exception that is not a Failure is not caught and ends the run.
      right = entry.refusal && failure.status == 2 && std::string(failure.what()).find(entry.refusal) != std::string::npos;
    }
    std::printf("%s: %s: %s\n", right ? "ok" : "WRONG", entry.what, got.c_str());
    wrong += !right;
  }
  fs::remove_all(home);
  // Each row adds at most one to `wrong`, so the subtraction below cannot go under zero.
  const size_t count = sizeof cases / sizeof cases[0];
  std::printf("%zu of %zu cases resolved as the table says\n", count - wrong, count);
  return wrong == 0 ? 0 : 1;
}
