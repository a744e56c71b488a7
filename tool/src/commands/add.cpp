#include "../cargo.h"
#include "../commands.h"
#include "../crate.h"
#include "../output.h"
#include "../process.h"
#include "../toolchain.h"

namespace rustload {

// cargo add, run by the current cargo against the crates this machine has (Debian's
// registry, the kit, the folders given with --vendored), offline; Cargo.lock keeps its
// version, so that Debian's own cargo still reads it.
void add_add_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("add", "Adds dependencies to the crate's Cargo.toml, from the crates installed here");
  sub->footer(
      "The crates come from Debian's registry (/usr/share/cargo/registry, where its librust-NAME-dev packages put them), "
      "the application kit, and any --vendored folder, offline, through the current Rust's cargo. CRATE is NAME or "
      "NAME@VERSION. Cargo.lock keeps its version (3 stays 3, which Debian's cargo reads). A crate no source has is "
      "named with the Debian package that provides it.");
  static std::vector<std::string> crates, features;
  static std::optional<fs::path> manifest_path;
  static std::optional<std::string> package, rename;
  static std::vector<fs::path> vendored;
  static bool dev = false, build = false, optional = false, no_default_features = false, dry_run = false;
  sub->add_option("CRATE", crates, "The crates to add: NAME or NAME@VERSION")->required();
  sub->add_option("-F,--features", features, "Features of the crate to turn on (comma- or space-separated)");
  sub->add_flag("--dev", dev, "As a development dependency (for tests only)");
  sub->add_flag("--build", build, "As a build dependency (for build.rs)");
  sub->add_flag("--optional", optional, "As an optional dependency, turned on by a feature");
  sub->add_flag("--no-default-features", no_default_features, "Without the crate's default features");
  sub->add_option("--rename", rename, "The name the crate is used by");
  sub->add_flag("-n,--dry-run", dry_run, "Says what would be added; changes nothing");
  sub->add_option("--manifest-path", manifest_path, "The crate's Cargo.toml (default: found upward from here)");
  sub->add_option("-p,--package", package, "The workspace's package to add to");
  sub->add_option("--vendored", vendored, "A folder made by cargo vendor, searched before Debian's registry");
  on_run(sub, [] {
    const fs::path manifest = find_manifest(manifest_path);
    CargoSetup setup;
    setup.toolchain = toolchain("current", false);
    setup.cwd = manifest.parent_path();
    for (const fs::path& folder : vendored) {
      if (!fs::is_directory(folder)) fail("--vendored {}: no such folder: give a folder made by cargo vendor", printable(folder.string()));
      setup.vendored.push_back(fs::canonical(folder));
    }
    Crate crate = read_crate(manifest, setup.toolchain, package);

    std::vector<std::string> args{"add", "--manifest-path", crate.manifest.string()};
    args.insert(args.end(), crates.begin(), crates.end());
    for (const std::string& feature : features) args.insert(args.end(), {"--features", feature});
    if (dev) args.push_back("--dev");
    if (build) args.push_back("--build");
    if (optional) args.push_back("--optional");
    if (no_default_features) args.push_back("--no-default-features");
    if (rename) args.insert(args.end(), {"--rename", *rename});
    if (dry_run) args.push_back("--dry-run");
    if (package) args.insert(args.end(), {"--package", *package});

    Result result;
    {
      KeptLockVersion lock(crate.workspace_root, setup.toolchain.rust);
      Command cargo = cargo_command(setup, args);
      cargo.out = Command::Output::to_stderr;
      result = run(cargo);
    }
    if (result.ok()) return exit_ok;
    bool named = false;
    for (const std::string& given : crates) {
      std::string hint = crate_not_here_hint(setup, given.substr(0, given.find('@')));
      if (!hint.empty()) {
        note(hint);
        named = true;
      }
    }
    if (!named) {
      std::string hint = missing_crate_hint(setup, read_crate(manifest, setup.toolchain, package), false);
      if (!hint.empty()) note(hint);
    }
    throw Failure(exit_setup, fmt::format("cargo add failed ({})", result.describe()));
  });
}

}  // namespace rustload
