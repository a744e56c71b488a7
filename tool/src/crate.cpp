/*
 * Finds the Cargo.toml to work with and turns the JSON of `cargo metadata` into a Crate.
 * find_manifest settles the path, then read_crate runs cargo on it, chooses one package, and
 * copies that package's targets and settings. Dependencies are gathered from all packages listed,
 * not just the chosen one. Optional JSON members go through member_of, which yields null for a
 * missing key, and a null is neither a string nor an object and iterates as empty.
 */
#include "crate.h"

#include "cargo.h"
#include "output.h"
#include "process.h"

#include <nlohmann/json.hpp>

namespace rustload {

using nlohmann::json;

fs::path find_manifest(const std::optional<fs::path>& given) {
  if (given) {
    fs::path manifest = fs::is_directory(*given) ? *given / "Cargo.toml" : *given;
    if (manifest.filename() != "Cargo.toml")
      fail("--manifest-path {} is not a Cargo.toml: give the crate's Cargo.toml", printable(given->string()));
    if (!fs::is_regular_file(manifest))
      fail("--manifest-path {}: no such file: give the crate's Cargo.toml", printable(manifest.string()));
    // The path must be absolute because read_crate runs cargo in the manifest's folder: a relative
    // app/Cargo.toml would be looked up there as app/app/Cargo.toml.
    return fs::absolute(manifest).lexically_normal();
  }
  const fs::path start = fs::current_path();
  // The nearest Cargo.toml wins. The root is its own parent, which is what ends the walk.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "Cargo.toml")) return dir / "Cargo.toml";
    if (dir == dir.parent_path()) break;
  }
  fail("{} is not in a crate: no Cargo.toml here or above; run rustload in the crate's folder, or give --manifest-path "
       "PATH/Cargo.toml (rustload new DIR writes a new crate)",
       printable(start.string()));
}

namespace {

// The member `key` of a JSON object, or null: cargo leaves out what it has not.
const json& member_of(const json& object, const char* key) {
  // Static because it is returned by reference and must outlive the call.
  static const json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// An absent key is no setting, but a key of another type is an error: device = 5 fails with
// "device is 5, not a string" and is not silently ignored.
std::optional<std::string> text_setting(const json& table, const char* key, const fs::path& manifest) {
  if (!table.contains(key)) return std::nullopt;
  const json& value = member_of(table, key);
  if (!value.is_string())
    fail("{}: [package.metadata.rustload] {} is {}, not a string: write {} = \"...\"", printable(manifest.string()), key,
         value.dump(), key);
  return value.get<std::string>();
}

CrateSettings settings_of(const json& package, const fs::path& manifest) {
  CrateSettings settings;
  const json& metadata = member_of(package, "metadata");
  // A manifest without the table gives settings that are all unset, so the caller can tell "not
  // given" from a given value, including nodelete = false.
  if (!metadata.is_object() || !metadata.contains("rustload")) return settings;
  const json& table = member_of(metadata, "rustload");
  if (!table.is_object())
    fail("{}: package.metadata.rustload is not a table: write it as [package.metadata.rustload]",
         printable(manifest.string()));
  settings.glibc = text_setting(table, "glibc", manifest);
  settings.device = text_setting(table, "device", manifest);
  settings.profile = text_setting(table, "profile", manifest);
  if (table.contains("nodelete")) {
    const json& nodelete = member_of(table, "nodelete");
    if (!nodelete.is_boolean())
      fail("{}: [package.metadata.rustload] nodelete is {}: write nodelete = true or nodelete = false",
           printable(manifest.string()), nodelete.dump());
    settings.nodelete = nodelete.get<bool>();
  }
  return settings;
}

}  // namespace

Crate read_crate(const fs::path& manifest, const Toolchain& toolchain, const std::optional<std::string>& package) {
  CargoSetup setup;
  setup.toolchain = toolchain;
  setup.cwd = manifest.parent_path();
  Command metadata = cargo_command(setup, {"metadata", "--no-deps", "--format-version", "1", "--manifest-path",
                                          manifest.string()});
  // cargo's standard error is captured so that its own explanation can go into the Failure below.
  metadata.err = Command::Output::capture;
  Result result = run(metadata);
  if (!result.ok()) {
    std::string reason = result.err;
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    throw Failure(exit_setup, fmt::format("cargo cannot read {}:\n{}", printable(manifest.string()), printable(reason)));
  }
  json data = json::parse(result.out);
  Crate crate;
  crate.manifest = manifest;
  crate.workspace_root = data.value("workspace_root", "");
  crate.target_dir = data.value("target_directory", "");

  // Points into `data`, as `packages` does, so `data` must stay alive and unchanged until the
  // function returns.
  const json* chosen = nullptr;
  std::vector<std::string> members;
  const json& packages = member_of(data, "packages");
  for (const json& candidate : packages) {
    members.push_back(candidate.value("name", ""));
    // With -p the name decides; without it, the package whose manifest is the given file, compared
    // after the given path's symlinks are resolved.
    if (package ? candidate.value("name", "") == *package
                : fs::path(candidate.value("manifest_path", "")) == fs::weakly_canonical(manifest))
      chosen = &candidate;
  }
  // A sole package is taken even when its path did not compare equal. With several packages and no
  // match, the user has to choose, and the failure lists their names.
  if (!chosen && !package && packages.size() == 1) chosen = &packages[0];
  if (!chosen) {
    if (package) fail("-p {}: no such package in the workspace; its packages: {}", printable(*package), fmt::join(members, ", "));
    fail("{} is a workspace of {} packages: give one with -p NAME ({})", printable(manifest.string()), members.size(),
         fmt::join(members, ", "));
  }
  crate.name = chosen->value("name", "");
  // With -p the chosen package's manifest can differ from the one given, such as a member picked
  // from the workspace's root. The folder and the settings below are derived from this value, so
  // it has to be set first.
  crate.manifest = chosen->value("manifest_path", manifest.string());
  crate.dir = crate.manifest.parent_path();
  for (const json& target : member_of(*chosen, "targets")) {
    const json& types = member_of(target, "crate_types");
    // Looks through all crate types of the target, so one built as both rlib and cdylib counts. If
    // several targets are cdylibs, the last one's name is kept.
    if (std::find(types.begin(), types.end(), "cdylib") != types.end()) crate.cdylib = target.value("name", "");
    if (target.value("doctest", false)) crate.has_doc_tests = true;
  }
  crate.settings = settings_of(*chosen, crate.manifest);
  // Entries are not merged: a dependency that two members ask for appears twice, each with its own
  // requirement and features.
  for (const json& member : packages)
    for (const json& dependency : member_of(member, "dependencies")) {
      CrateDependency wanted;
      wanted.name = dependency.value("name", "");
      wanted.req = dependency.value("req", "");
      const json& kind = member_of(dependency, "kind");
      const json& source = member_of(dependency, "source");
      // cargo reports an ordinary dependency with a null kind; "dev" and "build" come as strings.
      wanted.kind = kind.is_string() ? kind.get<std::string>() : "normal";
      // A path dependency has a null source and a git one another string, so both give false.
      wanted.from_crates_io = source.is_string() && source.get<std::string>() == "registry+https://github.com/rust-lang/crates.io-index";
      wanted.optional = dependency.value("optional", false);
      wanted.uses_default_features = dependency.value("uses_default_features", true);
      for (const json& feature : member_of(dependency, "features"))
        if (feature.is_string()) wanted.features.push_back(feature.get<std::string>());
      crate.dependencies.push_back(wanted);
    }
  return crate;
}

}  // namespace rustload
