// rustload setup: fetches the toolchains and builds their standard libraries into the
// per-user cache, once, with progress on standard error; prints where each is.
#include "../cache.h"
#include "../commands.h"
#include "../old_device.h"
#include "../output.h"
#include "../paths.h"
#include "../rules.h"
#include "../toolchain.h"

#include <cstdio>
#include <string>
#include <vector>

namespace rustload {

void add_setup_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "setup",
      "Fetches the Rust toolchains into the per-user cache and builds their standard libraries for the device, once: "
      "the current Rust (Debian 12's rustc-web, unpacked, never installed) and Debian's 1.63 with its armel standard "
      "library. Prints, for each, its name, its version and the file that describes it. With --old-device 2.N, also "
      "makes the emulated old device of that glibc that rustload try and rustload test start on, and prints its "
      "folder. Where a Debian package or setting is missing, says the one command to run as root.");
  static std::string rust = "all";
  static bool small = false;
  sub->add_option("--rust", rust, "current, 1.63, all or none")->check(CLI::IsMember({"current", "1.63", "all", "none"}))->capture_default_str();
  sub->add_flag("--small", small, "also the current Rust's standard library built for size (--profile small)");
  static std::vector<std::string> old_devices;
  sub->add_option("--old-device", old_devices, "also the old device of this glibc (2.N; may be given again)");
  on_run(sub, [] {
    std::vector<std::string> wanted;
    if (rust == "all" || rust == "current") wanted.push_back("current");
    if (rust == "all" || rust == "1.63") wanted.push_back("1.63");
    cache_dir();  // RUSTLOAD_HOME and the like, checked once, first
    // What was made before is checked against its record (sizes and hashes), and what is
    // damaged is made again.
    check_what_is_made();
    // Said first, since nothing below needs it: what the emulated device reached over SSH
    // lacks on this machine.
    if (const std::string fix = emulator_setup_fix(); !fix.empty())
      notef("the emulated device reached over SSH (rustload emulator start) cannot be started here yet: {}", fix);
    std::vector<Glibc> glibcs;
    for (const std::string& given : old_devices) glibcs.push_back(parse_glibc(given, "--old-device "));
    // One toolchain that cannot be had stops nothing else.
    std::vector<std::string> failed;
    for (const std::string& name : wanted) {
      std::vector<bool> kinds{false};
      if (name == "current" && small) kinds.push_back(true);
      for (bool for_size : kinds) {
        const std::string shown = name + (for_size ? "-small" : "");
        try {
          Toolchain made = toolchain(name, for_size);
          fmt::print("{} {} {}\n", shown, made.version, toolchain_description(name, for_size).string());
          std::fflush(stdout);
        } catch (const Failure& failure) {
          error(fmt::format("Rust {}: {}", shown, failure.what()));
          failed.push_back(shown);
        }
      }
    }
    for (const Glibc& glibc : glibcs) {
      fmt::print("old-device-{} {}\n", glibc.text(), old_device(glibc).string());
      std::fflush(stdout);
    }
    if (!failed.empty()) throw Failure(exit_setup, fmt::format("not set up: {}", fmt::join(failed, ", ")));
    return int(exit_ok);
  });
}

}  // namespace rustload
