#include "cargo.h"

#include "cache.h"
#include "crate.h"
#include "debian_packages.h"
#include "output.h"
#include "paths.h"
#include "process.h"
#include "semver.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

extern char** environ;

namespace rustload {

namespace {

const std::string device_target = "armv5te-unknown-linux-gnueabi";

// A short stable name for what a list of strings says (FNV-1a, 64 bits).
std::string digest(const std::vector<std::string>& parts) {
  unsigned long long hash = 14695981039346656037ull;
  for (const std::string& part : parts) {
    for (unsigned char byte : part) hash = (hash ^ byte) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

std::string toml_value(const toml::array& array) {
  std::ostringstream text;
  text << toml::toml_formatter(array, toml::format_flags::none);
  return text.str();
}

// The crate folders of a registry or vendored folder: NAME-VERSION (Debian's) or NAME
// (cargo vendor's), each with its Cargo.toml.
std::vector<fs::path> crate_folders(const fs::path& source) {
  std::vector<fs::path> folders;
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(source, failed))
    if (fs::exists(entry.path() / "Cargo.toml")) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Whether the environment variable `name` says something of Rust or cargo to a build, or
// preloads into what it runs.
bool callers_setting(const std::string& name) {
  static const char* const prefixes[] = {"CARGO_", "RUSTC_", "RUSTDOC_", "RUSTUP_", "CC_armv5te", "CFLAGS_armv5te",
                                         "CXX_armv5te", "CXXFLAGS_armv5te"};
  static const std::set<std::string> names = {"CARGO", "RUSTC", "RUSTDOC", "RUSTFLAGS", "RUSTDOCFLAGS",
                                              "RUST_TARGET_PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};
  if (names.count(name)) return true;
  for (const char* prefix : prefixes)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The caller's RUSTFLAGS (or CARGO_ENCODED_RUSTFLAGS), each flag whole: added to the
// device's. Split as cargo splits them.
std::vector<std::string> users_rustflags() {
  std::vector<std::string> flags;
  if (const char* encoded = getenv("CARGO_ENCODED_RUSTFLAGS"); encoded && *encoded) {
    std::string flag;
    for (const char* at = encoded;; ++at) {
      if (*at == '\x1f' || !*at) {
        if (!flag.empty()) flags.push_back(flag);
        flag.clear();
        if (!*at) break;
      } else {
        flag += *at;
      }
    }
    return flags;
  }
  if (const char* text = getenv("RUSTFLAGS")) {
    std::istringstream words(text);
    for (std::string word; words >> word;) flags.push_back(word);
  }
  return flags;
}

// cargo's variable for a setting of the device's target: CARGO_TARGET_ARMV5TE_..._RUNNER.
std::string target_variable(const std::string& setting) {
  std::string name = "CARGO_TARGET_";
  for (char c : device_target) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "_" + setting;
}

// make hands its jobserver only to recipes it knows to be recursive; elsewhere cargo would
// warn of descriptors MAKEFLAGS names that are not open.
bool names_closed_jobserver(const std::string& makeflags) {
  static const std::regex jobserver("--jobserver-(auth|fds)=([0-9]{1,9}),");
  std::smatch found;
  if (!std::regex_search(makeflags, found, jobserver)) return false;
  return fcntl(std::stoi(found[2]), F_GETFD) == -1;
}

fs::path cargo_home(const CargoSetup& setup) {
  std::vector<std::string> names;
  std::vector<fs::path> sources = setup.vendored;
  sources.push_back(debian_registry());
  sources.push_back(layout().kit_registry());
  for (const fs::path& source : sources) names.push_back(source.string());
  const fs::path home = cache_dir() / "cargo-home" / ("sources-" + digest(names));
  fs::create_directories(home / "tmp");
  // The source is named as rustload new names it in the crate's own configuration, which
  // then wins (cargo refuses two names for one folder).
  toml::table sources_table{{"crates-io", toml::table{{"replace-with", "rustload-registry"}}},
                            {"rustload-registry",
                             toml::table{{"directory", joined_registry({debian_registry(), layout().kit_registry()}).string()}}}};
  if (!setup.vendored.empty())
    sources_table.insert("rustload-vendored", toml::table{{"directory", joined_registry(sources).string()}});
  toml::table config{{"source", sources_table}, {"net", toml::table{{"offline", true}}}};
  std::ostringstream text;
  text << config << "\n";
  std::ifstream old(home / "config.toml");
  std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (before != text.str()) write_file_atomically(home / "config.toml", text.str());
  return home;
}

// The name rustc is run by: a link to this program, whose run_as_rustc_wrapper passes the
// device's target file for its built-in name.
fs::path rustc_wrapper() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = cache_dir() / "rustc-wrapper" / digest({self.string()});
  const fs::path link = dir / "rustc";
  std::error_code failed;
  if (fs::read_symlink(link, failed) == self) return link;
  fs::create_directories(dir);
  const fs::path temporary = dir / fmt::format("rustc.new.{}", getpid());
  fs::remove(temporary, failed);
  fs::create_symlink(self, temporary);
  fs::rename(temporary, link);
  return link;
}

}  // namespace

fs::path debian_registry() { return "/usr/share/cargo/registry"; }

fs::path joined_registry(const std::vector<fs::path>& given) {
  std::vector<fs::path> sources;
  for (const fs::path& source : given)
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  std::vector<std::string> names, listing;
  for (const fs::path& source : sources) {
    names.push_back(source.string());
    listing.push_back(source.string());
    for (const fs::path& folder : crate_folders(source)) listing.push_back(folder.filename().string());
  }
  const fs::path home = cache_dir() / "registry" / ("sources-" + digest(names));
  const std::string current = "crates-" + digest(listing);
  const fs::path link = home / "crates";
  std::error_code failed;
  if (fs::read_symlink(link, failed) == current) return link;
  fs::create_directories(home);
  if (!fs::exists(home / current)) {
    TemporaryDir made(home, current + ".new");
    fs::permissions(made.path(), fs::perms(0755));
    for (const fs::path& source : sources)
      for (const fs::path& folder : crate_folders(source)) {
        const fs::path entry = made.path() / folder.filename();
        if (!fs::exists(fs::symlink_status(entry))) fs::create_symlink(folder, entry);
      }
    fs::rename(made.path(), home / current, failed);
    if (!failed) made.release();  // else a run beside this one made it first
  }
  const fs::path temporary = home / fmt::format("crates.new.{}", getpid());
  fs::remove(temporary, failed);
  fs::create_symlink(current, temporary);
  fs::rename(temporary, link);
  for (const auto& entry : fs::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("crates-", 0) == 0 && name != current && name.find(".new.") == std::string::npos)
      fs::remove_all(entry.path(), failed);
  }
  return link;
}

Command cargo_command(const CargoSetup& setup, const std::vector<std::string>& args) {
  const Toolchain& chain = setup.toolchain;
  Command command;
  command.argv = {chain.cargo.string()};
  command.cwd = setup.cwd;
  for (char** entry = environ; *entry; ++entry) {
    const std::string pair = *entry;
    const std::string name = pair.substr(0, pair.find('='));
    if (callers_setting(name)) command.env[name] = std::nullopt;
    if ((name == "MAKEFLAGS" || name == "MFLAGS") && names_closed_jobserver(pair)) command.env[name] = std::nullopt;
  }
  const fs::path home = cargo_home(setup);
  // The folders the user named win over the crate's own configuration: the command line's
  // --config comes before every configuration file.
  if (!setup.vendored.empty()) command.argv.push_back("--config=source.crates-io.replace-with=\"rustload-vendored\"");
  // rustc's flags as the device target's rustflags, which cargo adds to those of the crate's
  // own configuration; the same for rustdoc, which builds the doc tests. The user's own
  // RUSTFLAGS (which cargo would take instead of every target's) are added to them.
  std::vector<std::string> rustflags = chain.rustflags;
  for (const std::string& arg : setup.link_args) rustflags.push_back("-Clink-arg=" + arg);
  for (const std::string& flag : users_rustflags()) rustflags.push_back(flag);
  // The runner and the rustflags go in the environment, so that a cargo that a test starts
  // (a compile-test harness) builds for the device too. cargo splits such a variable at
  // spaces: a word holding one (a path with a space in it) goes as --config instead, which
  // reaches this cargo alone.
  auto has_space = [](const std::string& word) { return word.find_first_of(" \t\n") != std::string::npos; };
  const bool by_environment = std::none_of(rustflags.begin(), rustflags.end(), has_space) &&
                              std::none_of(setup.runner.begin(), setup.runner.end(), has_space);
  auto joined = [](const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
  };
  auto as_toml = [](const std::vector<std::string>& words) {
    toml::array array;
    for (const std::string& word : words) array.push_back(word);
    return toml_value(array);
  };
  if (!setup.runner.empty()) {
    if (by_environment) command.env[target_variable("RUNNER")] = joined(setup.runner, " ");
    else command.argv.push_back(fmt::format("--config=target.{}.runner={}", device_target, as_toml(setup.runner)));
  }
  if (!rustflags.empty()) {
    if (by_environment) command.env[target_variable("RUSTFLAGS")] = joined(rustflags, " ");
    else command.argv.push_back(fmt::format("--config=target.{}.rustflags={}", device_target, as_toml(rustflags)));
    command.env["CARGO_ENCODED_RUSTDOCFLAGS"] = joined(rustflags, "\x1f");
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());

  command.env["CARGO_HOME"] = home.string();
  command.env["CARGO_NET_OFFLINE"] = "true";
  command.env["CARGO_BUILD_TARGET"] = chain.target;
  // rustc's temporary files go there too: the caller's TMPDIR may be anywhere, or nowhere.
  command.env["TMPDIR"] = (home / "tmp").string();
  command.env["CARGO_TARGET_ARMV5TE_UNKNOWN_LINUX_GNUEABI_LINKER"] = layout().host_tool("rustload-cc").string();
  if (chain.target != device_target) {
    // The device's target is a file: rustc runs through the wrapper, which gives the file for
    // the built-in name the build scripts' probes use.
    command.env["RUSTC"] = rustc_wrapper().string();
    command.env["RUSTLOAD_WRAPPED_RUSTC"] = chain.rustc.string();
    command.env["RUSTLOAD_TARGET_FILE"] = chain.target;
    // The device's standard library, for a probe that gives rustc no rustflags of cargo's.
    for (const std::string& flag : chain.rustflags)
      if (flag.rfind("--sysroot=", 0) == 0) command.env["RUSTLOAD_TARGET_SYSROOT"] = flag.substr(10);
  } else {
    command.env["RUSTC"] = chain.rustc.string();
  }
  command.env["RUSTDOC"] = chain.rustdoc.string();
  for (const auto& [name, value] : chain.env) command.env[name] = value;
  const char* path = getenv("PATH");
  command.env["PATH"] = chain.bin_dir.string() + ":" + (path ? path : "/usr/bin:/bin");
  if (chain.library_path) command.env["LD_LIBRARY_PATH"] = chain.library_path->string();
  if (setup.target_dir) command.env["CARGO_TARGET_DIR"] = setup.target_dir->string();
  if (setup.small) {
    // The crate's own Cargo.toml is left as it is, its panic strategy too.
    command.env["CARGO_PROFILE_RELEASE_OPT_LEVEL"] = "z";
    command.env["CARGO_PROFILE_RELEASE_LTO"] = "true";
    command.env["CARGO_PROFILE_RELEASE_CODEGEN_UNITS"] = "1";
  }
  if (setup.line_tables) {
    // Line tables for the debug file; the library is stripped afterwards as cargo would.
    command.env["CARGO_PROFILE_RELEASE_DEBUG"] = chain.rust == "1.63" ? "1" : "line-tables-only";
    command.env["CARGO_PROFILE_RELEASE_STRIP"] = "none";
  } else if (setup.small) {
    command.env["CARGO_PROFILE_RELEASE_STRIP"] = "true";
  }
  if (stderr_is_terminal()) command.env["CARGO_TERM_COLOR"] = "always";
  return command;
}

namespace {

std::optional<long long> lock_version(const fs::path& path) {
  try {
    toml::table table = toml::parse_file(path.string());
    return table["version"].value<long long>();
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

KeptLockVersion::KeptLockVersion(const fs::path& workspace_root, const std::string& rust)
    : path_(workspace_root / "Cargo.lock") {
  if (!fs::exists(path_)) return;  // a new one is written as version 3
  // A file without a version line is version 1 or 2, which cargo rewrites as it likes.
  auto version = lock_version(path_);
  kept_version_ = version.value_or(0);
  if (rust == "1.63" && version && *version >= 4)
    fail("{} is version {}, which the cargo of Rust 1.63 cannot read; where it names no git source, version 3 says the same: "
         "sed -i 's/^version = {}$/version = 3/' {}",
         printable(path_.string()), *version, *version, printable(path_.string()));
}

KeptLockVersion::~KeptLockVersion() {
  if (kept_version_ != 3 || !fs::exists(path_) || lock_version(path_) != 4) return;
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  // Version 4 writes git sources' URLs differently; such a file stays as cargo wrote it.
  if (content.find("source = \"git+") != std::string::npos) return;
  const std::string from = "\nversion = 4\n";
  auto at = content.find(from);
  if (at == std::string::npos) return;
  content.replace(at, from.size(), "\nversion = 3\n");
  try {
    write_file_atomically(path_, content);
  } catch (const Failure&) {
  }
}

bool run_as_rustc_wrapper(int argc, char** argv) {
  const char* real = getenv("RUSTLOAD_WRAPPED_RUSTC");
  const char* target_file = getenv("RUSTLOAD_TARGET_FILE");
  const char* slash = strrchr(argv[0], '/');
  if (!real || !target_file || strcmp(slash ? slash + 1 : argv[0], "rustc") != 0) return false;
  std::vector<std::string> args{real};
  bool rewritten = false, unstable = false, sysroot = false;
  for (int index = 1; index < argc; ++index) {
    std::string arg = argv[index];
    if (arg == "--sysroot" || arg.rfind("--sysroot=", 0) == 0) sysroot = true;
    if (arg == "-Zunstable-options" || (arg == "-Z" && index + 1 < argc && strcmp(argv[index + 1], "unstable-options") == 0))
      unstable = true;
    if (arg == "--target" && index + 1 < argc && argv[index + 1] == device_target) {
      args.push_back(arg);
      args.push_back(target_file);
      ++index;
      rewritten = true;
      continue;
    }
    if (arg == "--target=" + device_target) {
      arg = std::string("--target=") + target_file;
      rewritten = true;
    }
    args.push_back(arg);
  }
  // rustc takes a target file only with unstable options, which this toolchain allows.
  if (rewritten && !unstable) args.push_back("-Zunstable-options");
  const char* target_sysroot = getenv("RUSTLOAD_TARGET_SYSROOT");
  if (rewritten && !sysroot && target_sysroot) args.push_back(std::string("--sysroot=") + target_sysroot);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  execv(real, pointers.data());
  fprintf(stderr, "rustload: cannot run %s: %s\n", real, strerror(errno));
  _exit(127);
}

// ---- After a failure: what would provide what was missing.

namespace {

std::string debian_package_of(const std::string& crate) {
  std::string name = "librust-" + crate + "-dev";
  std::replace(name.begin(), name.end(), '_', '-');
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// Debian's version without its revision or epoch: "1:0.2.139-1+b1" is 0.2.139.
std::string upstream_version(std::string version) {
  if (auto colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string::npos) version.erase(dash);
  return version;
}

// The package's installed version, and the one apt would install, from the package lists
// as apt reads them; empty when there is none.
std::string installed_version(const PackageLists& lists, const std::string& package) {
  return upstream_version(lists.installed(package).value_or(""));
}

std::string candidate_version(const PackageLists& lists, const std::string& package) {
  return upstream_version(lists.candidate(package).value_or(""));
}

std::string normalised(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// The Cargo.toml of each version of `name` that the sources hold, parsed.
std::vector<toml::table> manifests_of(const std::vector<fs::path>& sources, const std::string& name) {
  std::vector<toml::table> manifests;
  const std::string wanted = normalised(name);
  for (const fs::path& source : sources)
    for (const fs::path& folder : crate_folders(source)) {
      if (normalised(folder.filename().string()).rfind(wanted, 0) != 0) continue;
      try {
        toml::table manifest = toml::parse_file((folder / "Cargo.toml").string());
        auto package_name = manifest["package"]["name"].value<std::string>();
        if (package_name && normalised(*package_name) == wanted && manifest["package"]["version"].is_string())
          manifests.push_back(std::move(manifest));
      } catch (const toml::parse_error&) {
      }
    }
  return manifests;
}

// The versions of `name` the sources hold.
std::vector<std::string> versions_in(const std::vector<fs::path>& sources, const std::string& name) {
  std::vector<std::string> versions;
  for (const toml::table& manifest : manifests_of(sources, name))
    versions.push_back(manifest["package"]["version"].value_or(std::string()));
  return versions;
}

// A dependency as a registry crate's Cargo.toml gives it.
struct DependencyEntry {
  std::string name;  // the package's own name (after a rename)
  std::string req = "*";
  std::string key;   // the name the manifest uses for it, which its features name
  bool optional = false, default_features = true;
  std::vector<std::string> features;
};

std::vector<DependencyEntry> dependency_entries(const toml::table& manifest) {
  std::vector<DependencyEntry> entries;
  auto add_table = [&entries](const toml::node_view<const toml::node> node) {
    const toml::table* table = node.as_table();
    if (!table) return;
    for (const auto& [key, value] : *table) {
      DependencyEntry entry;
      entry.key = entry.name = std::string(key.str());
      if (auto req = value.value<std::string>()) entry.req = *req;
      if (const toml::table* detail = value.as_table()) {
        entry.req = (*detail)["version"].value_or(std::string("*"));
        entry.name = (*detail)["package"].value_or(entry.key);
        entry.optional = (*detail)["optional"].value_or(false);
        entry.default_features = (*detail)["default-features"].value_or((*detail)["default_features"].value_or(true));
        if (const toml::array* features = (*detail)["features"].as_array())
          for (const auto& feature : *features)
            if (auto name = feature.value<std::string>()) entry.features.push_back(*name);
        // A path or git dependency is not the registry's to provide.
        if (detail->contains("path") || detail->contains("git")) continue;
      }
      entries.push_back(entry);
    }
  };
  const toml::node_view<const toml::node> root{manifest};
  for (const char* kind : {"dependencies", "build-dependencies", "build_dependencies"}) add_table(root[kind]);
  // cargo resolves every platform's dependencies into Cargo.lock, not only this one's.
  if (const toml::table* targets = manifest["target"].as_table())
    for (const auto& [platform, table] : *targets) {
      const toml::node_view<const toml::node> target{table};
      for (const char* kind : {"dependencies", "build-dependencies", "build_dependencies"}) add_table(target[kind]);
    }
  return entries;
}

// What the crate's enabled features turn on: its optional dependencies (by the manifest's
// key), each with the feature that names it, and the features asked of each dependency.
struct EnabledFeatures {
  std::map<std::string, std::string> optional_by;                // dependency key -> the feature that turns it on
  std::map<std::string, std::set<std::string>> dependency_features;  // dependency key -> its features
};

EnabledFeatures enabled_features(const toml::table& manifest, std::vector<std::string> wanted,
                                 const std::set<std::string>& optional_keys) {
  EnabledFeatures enabled;
  const toml::table* table = manifest["features"].as_table();
  std::set<std::string> seen;
  while (!wanted.empty()) {
    const std::string feature = wanted.back();
    wanted.pop_back();
    if (!seen.insert(feature).second) continue;
    // A feature of the same name as an optional dependency, declared or implicit.
    if (optional_keys.count(feature) && !(table && table->contains(feature))) enabled.optional_by.emplace(feature, feature);
    if (!table) continue;
    const toml::array* parts = (*table)[feature].as_array();
    if (!parts) continue;
    for (const auto& part_node : *parts) {
      std::string part = part_node.value_or(std::string());
      if (part.rfind("dep:", 0) == 0) {
        enabled.optional_by.emplace(part.substr(4), feature);
      } else if (auto slash = part.find('/'); slash != std::string::npos) {
        std::string key = part.substr(0, slash);
        const bool weak = !key.empty() && key.back() == '?';
        if (weak) key.pop_back();
        if (!weak && optional_keys.count(key)) enabled.optional_by.emplace(key, feature);
        enabled.dependency_features[key].insert(part.substr(slash + 1));
      } else if (optional_keys.count(part) && !table->contains(part)) {
        enabled.optional_by.emplace(part, feature);
      } else {
        wanted.push_back(part);
      }
    }
  }
  return enabled;
}

bool newer(const Version& a, const Version& b) {
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

// The newest version of `name` in the sources that meets `req`: its Cargo.toml, parsed.
std::optional<toml::table> best_match(const std::vector<fs::path>& sources, const std::string& name, const std::string& req) {
  std::optional<toml::table> best;
  Version best_version;
  for (toml::table& manifest : manifests_of(sources, name)) {
    auto version = parse_version(manifest["package"]["version"].value_or(std::string()));
    if (!version || !meets(*version, req) || (best && !newer(*version, best_version))) continue;
    best = std::move(manifest);
    best_version = *version;
  }
  return best;
}

// Debian's package of a crate's feature: librust-NAME+FEATURE-dev, which depends on what
// the feature needs.
std::string debian_feature_package(const std::string& crate, const std::string& feature) {
  return normalised("librust-" + crate + "+" + feature + "-dev");
}

// A crate somewhere below the crate's own dependencies that no source has: walks the
// dependency tree as cargo resolves it (every platform's dependencies, the optional ones
// the enabled features turn on), the newest version of each that meets its requirement.
// One line naming the Debian package that provides what is missing, or empty.
std::string deep_missing_crate_hint(const std::vector<fs::path>& sources, const Crate& crate, bool with_dev_dependencies) {
  struct Wanted {
    std::string name, req;
    std::set<std::string> features;
    bool default_features = true;
    std::string needed_by, feature;  // "env_logger 0.9.3", and the feature of it that turned this on
  };
  std::vector<Wanted> queue;
  for (const CrateDependency& dependency : crate.dependencies)
    if (dependency.from_crates_io && !dependency.optional && (with_dev_dependencies || dependency.kind != "dev"))
      queue.push_back(Wanted{dependency.name, dependency.req,
                             std::set<std::string>(dependency.features.begin(), dependency.features.end()),
                             dependency.uses_default_features, "", ""});
  std::map<std::string, std::set<std::string>> walked;  // "name version" -> the features walked with
  while (!queue.empty()) {
    Wanted wanted = queue.back();
    queue.pop_back();
    std::optional<toml::table> manifest = best_match(sources, wanted.name, wanted.req);
    if (!manifest) {
      if (wanted.needed_by.empty()) return "";  // a direct dependency: missing_crate_hint says it
      const std::string package = debian_package_of(wanted.name);
      if (wanted.feature.empty())
        return fmt::format("the crate {} {}, which {} needs, is not in this machine's sources: apt-get install {}", wanted.name,
                           wanted.req, wanted.needed_by, package);
      const std::string parent = wanted.needed_by.substr(0, wanted.needed_by.find(' '));
      return fmt::format("the crate {} {}, which {} needs for its feature {}, is not in this machine's sources: apt-get install "
                         "{} (the packages of what that feature needs)",
                         wanted.name, wanted.req, wanted.needed_by, wanted.feature, debian_feature_package(parent, wanted.feature));
    }
    const std::string name = (*manifest)["package"]["name"].value_or(wanted.name);
    const std::string version = (*manifest)["package"]["version"].value_or(std::string());
    std::set<std::string> features = wanted.features;
    if (wanted.default_features) features.insert("default");
    // Walked again only when it is asked for with features it was not walked with.
    auto [at, first] = walked.try_emplace(name + " " + version);
    std::set<std::string>& features_walked = at->second;
    const size_t before = features_walked.size();
    features_walked.insert(features.begin(), features.end());
    if (!first && features_walked.size() == before) continue;

    std::vector<DependencyEntry> entries = dependency_entries(*manifest);
    std::set<std::string> optional_keys;
    for (const DependencyEntry& entry : entries)
      if (entry.optional) optional_keys.insert(entry.key);
    EnabledFeatures enabled =
        enabled_features(*manifest, std::vector<std::string>(features_walked.begin(), features_walked.end()), optional_keys);
    for (const DependencyEntry& entry : entries) {
      auto turned_on = enabled.optional_by.find(entry.key);
      if (entry.optional && turned_on == enabled.optional_by.end()) continue;
      Wanted next{entry.name, entry.req, std::set<std::string>(entry.features.begin(), entry.features.end()),
                  entry.default_features, name + " " + version, entry.optional ? turned_on->second : ""};
      for (const std::string& feature : enabled.dependency_features[entry.key]) next.features.insert(feature);
      queue.push_back(next);
    }
  }
  return "";
}

}  // namespace

std::string missing_crate_hint(const CargoSetup& setup, const Crate& crate, bool with_dev_dependencies) {
  std::vector<fs::path> sources = setup.vendored;
  sources.push_back(debian_registry());
  sources.push_back(layout().kit_registry());
  const std::string vendor = "vendor it: on a machine with a network run `cargo vendor DIR` in the crate, copy DIR here "
                             "and build with `rustload build --vendored DIR`";

  // What is missing: a version the lock file names, or one that meets the manifest's requirement.
  std::string name, wanted, locked;
  std::map<std::string, std::string> requirement_of;
  for (const CrateDependency& dependency : crate.dependencies)
    if (dependency.from_crates_io && (with_dev_dependencies || dependency.kind != "dev"))
      requirement_of.emplace(dependency.name, dependency.req);
  const fs::path lock = crate.workspace_root / "Cargo.lock";
  if (fs::exists(lock)) try {
      toml::table table = toml::parse_file(lock.string());
      if (auto* packages = table["package"].as_array())
        for (auto& entry : *packages) {
          auto* package = entry.as_table();
          if (!package) continue;
          auto source = (*package)["source"].value<std::string>();
          auto package_name = (*package)["name"].value<std::string>();
          auto version = (*package)["version"].value<std::string>();
          if (!source || source->rfind("registry+", 0) != 0 || !package_name || !version) continue;
          auto held = versions_in(sources, *package_name);
          if (std::find(held.begin(), held.end(), *version) != held.end()) continue;
          name = *package_name;
          locked = *version;
          if (auto found = requirement_of.find(name); found != requirement_of.end()) wanted = found->second;
          break;
        }
    } catch (const toml::parse_error&) {
    }
  if (name.empty())
    for (const auto& [dependency, req] : requirement_of) {
      auto held = versions_in(sources, dependency);
      bool met = std::any_of(held.begin(), held.end(), [&req = req](const std::string& version) {
        auto parsed = parse_version(version);
        return parsed && meets(*parsed, req);
      });
      if (met) continue;
      name = dependency;
      wanted = req;
      break;
    }
  if (name.empty()) return deep_missing_crate_hint(sources, crate, with_dev_dependencies);

  const std::string package = debian_package_of(name);
  const PackageLists lists;
  const std::string installed = installed_version(lists, package);
  const std::string candidate = installed.empty() ? candidate_version(lists, package) : "";
  const std::string debian = installed.empty() ? candidate : installed;
  const auto debian_parsed = parse_version(debian);
  const bool debian_meets = debian_parsed && !wanted.empty() && meets(*debian_parsed, wanted);
  const std::string what = locked.empty() ? fmt::format("the crate {} {}", name, wanted)
                                          : fmt::format("the crate {} {}, as Cargo.lock has it,", name, locked);
  if (debian.empty()) return fmt::format("no source here has the crate {}, and Debian has no {}: {}", name, package, vendor);
  const std::string verdict =
      wanted.empty() ? "" : fmt::format(", which {} {}", debian_meets ? "meets" : "does not meet", wanted);
  std::string debian_has = installed.empty()
                               ? fmt::format("Debian has {}, version {}, not installed{}", package, debian, verdict)
                               : fmt::format("Debian's {} is installed, at version {}{}", package, debian, verdict);
  // The ways that work: what Debian has, installed where it is not, and in the lock file or
  // asked for where it meets the requirement; else vendoring the crate.
  const std::string install = installed.empty() ? fmt::format("apt-get install {}, then ", package) : "";
  std::string ways;
  if (!wanted.empty() && !debian_meets) {
    ways = fmt::format("{}ask for a version it meets in Cargo.toml ({} = \"{}\"); or {}", install, name, debian, vendor);
  } else if (!locked.empty()) {
    ways = fmt::format("{}`cargo update --offline -p {} --precise {} --config 'source.crates-io.replace-with=\"rustload-registry\"' "
                       "--config 'source.rustload-registry.directory=\"{}\"'` in the crate's folder puts that one in "
                       "Cargo.lock; or {}",
                       install, name, debian, printable(joined_registry(sources).string()), vendor);
  } else if (!installed.empty()) {
    ways = vendor;
  } else {
    ways = fmt::format("apt-get install {}; or {}", package, vendor);
  }
  return fmt::format("{} is not in this machine's sources: {}; {}", what, debian_has, ways);
}

std::string crate_not_here_hint(const CargoSetup& setup, const std::string& name) {
  std::vector<fs::path> sources = setup.vendored;
  sources.push_back(debian_registry());
  sources.push_back(layout().kit_registry());
  if (!versions_in(sources, name).empty()) return "";
  const std::string package = debian_package_of(name);
  const PackageLists lists;
  const std::string candidate = candidate_version(lists, package);
  if (candidate.empty())
    return fmt::format("no source here has the crate {}, and Debian has no {}: vendor it (rustload build --vendored DIR, "
                       "DIR made by cargo vendor on a machine with a network)",
                       name, package);
  return fmt::format("no source here has the crate {}: apt-get install {} (version {}), then add it again", name, package,
                     candidate);
}

std::vector<std::string> missing_library_hints(const std::string& messages, bool for_a_device) {
  static const std::regex not_found("(?:cannot find|unable to find library) -l([A-Za-z0-9_.+-]+)");
  std::set<std::string> names;
  std::istringstream lines(messages);
  for (std::string line; std::getline(lines, line);) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("reason", "") != "compiler-message") continue;
    if (!message["message"].is_object()) continue;
    const std::string rendered = message["message"].value("rendered", "");
    for (std::sregex_iterator found(rendered.begin(), rendered.end(), not_found), end; found != end; ++found)
      names.insert((*found)[1]);
  }
  std::vector<std::string> hints;
  if (names.empty()) return hints;
  const PackageLists lists;
  for (const std::string& name : names) {
    const std::string file = "lib" + name + ".so";
    // The package that ships it for this machine, by dpkg's own records; its armel build
    // ships it for the device.
    std::string package;
    Command query;
    query.argv = {"dpkg-query", "-S", "*/" + file};
    query.err = Command::Output::discard;
    query.env["LC_ALL"] = "C";
    Result result = run(query);
    if (result.ok()) {
      package = result.out.substr(0, result.out.find_first_of(":,"));
    } else if (!candidate_version(lists, "lib" + name + "-dev").empty()) {
      package = "lib" + name + "-dev";
    }
    std::string device_way = for_a_device
                                 ? "the device's own library: it is not in the device read, so read a device that has it"
                                 : "the device's own library: `rustload device add NAME FROM`, then `rustload build --device NAME`";
    std::string debian_way =
        package.empty() ? fmt::format("no Debian package here ships {}", file)
                        : fmt::format("for linking, Debian's armel package {} ships {} (dpkg --add-architecture armel && "
                                      "apt-get update && apt-get install {}:armel)",
                                      package, file, package);
    hints.push_back(fmt::format("the linker found no {} for -l{}: {}; or {}", file, name, device_way, debian_way));
  }
  return hints;
}

}  // namespace rustload
