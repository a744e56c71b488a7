#include "paths.h"

#include "output.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace rustload {

namespace {

// Set but empty counts as unset. A relative path is refused because it would mean a different
// folder for each working directory.
std::optional<fs::path> from_env(const char* name) {
  const char* value = getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) fail("{} is {}: give an absolute path", name, printable(value));
  return path;
}

fs::path home() {
  if (auto home = from_env("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  fail("HOME is not set, and the user has no home folder: set HOME, or RUSTLOAD_HOME=DIR");
}

fs::path made(const fs::path& dir) {
  std::error_code failed;
  fs::create_directories(dir, failed);
  if (failed) fail("cannot make {}: {}", printable(dir.string()), failed.message());
  return dir;
}

}  // namespace

// RUSTLOAD_HOME=/r gives /r/cache, without a rustload part since that folder is the tool's own.
// XDG_CACHE_HOME=/c is shared with other programs and gives /c/rustload.
fs::path cache_dir() {
  if (auto top = from_env("RUSTLOAD_HOME")) return made(*top / "cache");
  if (auto cache = from_env("XDG_CACHE_HOME")) return made(*cache / "rustload");
  return made(home() / ".cache" / "rustload");
}

fs::path data_dir() {
  if (auto top = from_env("RUSTLOAD_HOME")) return made(*top / "data");
  if (auto data = from_env("XDG_DATA_HOME")) return made(*data / "rustload");
  return made(home() / ".local" / "share" / "rustload");
}

fs::path devices_dir() { return made(data_dir() / "devices"); }

std::string tool_version() { return RUSTLOAD_VERSION; }

const Layout& layout() {
  static const Layout found = [] {
    Layout layout{};
    std::error_code failed;
    // The kernel's link names the real executable even when it was started through PATH or a
    // symlink, where argv[0] would not do.
    fs::path exe = fs::read_symlink("/proc/self/exe", failed);
    if (failed) fail("cannot find rustload's own executable: {}", failed.message());
    fs::path bin = exe.parent_path();
    // A build tree: the executable is build/native/tool/rustload.
    fs::path build_tree = bin.parent_path();
    // From /s/build/native/tool/rustload, build_tree is /s/build/native, which holds
    // CMakeCache.txt. From /usr/bin/rustload it is /usr, which normally has none, so the prefix
    // becomes /usr. The sources must be there too, since paths into them are handed out.
    if (fs::exists(build_tree / "CMakeCache.txt") && fs::exists(fs::path(RUSTLOAD_SOURCE_DIR) / "rustload.cpp")) {
      layout.installed = false;
      layout.source_dir = RUSTLOAD_SOURCE_DIR;
      layout.native_build = build_tree;
      layout.armel_build = layout.source_dir / "build" / "armel";
    } else {
      layout.installed = true;
      layout.prefix = bin.parent_path();
    }
    return layout;
  }();
  return found;
}

namespace {

fs::path existing(const fs::path& path, const std::string& fix) {
  if (!fs::exists(path)) fail("{} is missing: {}", printable(path.string()), fix);
  return path;
}

}  // namespace

fs::path Layout::host_tool(const std::string& name) const {
  if (installed) {
    fs::path in_bin = prefix / "bin" / name;
    if (fs::exists(in_bin)) return in_bin;
    return existing(prefix / "lib" / "rustload" / name, "reinstall the rustload-tools package");
  }
  // rustload-check and the old device's hider sit in their part's folder of the build.
  for (const char* part : {"checker", "cc", "old-device", "tool"})
    if (fs::exists(native_build / part / name)) return native_build / part / name;
  // The top of the build tree is the last place tried, and the path that the failure names.
  return existing(native_build / name, fmt::format("build it: cmake --build --preset native --target {}", name));
}

fs::path Layout::armel_file(const std::string& name) const {
  if (installed) return existing(prefix / "lib" / "rustload" / "armel" / name, "reinstall the rustload-tools package");
  for (const fs::path& dir : {armel_build, armel_build / "examples", armel_build / "examples" / "try-host",
                              armel_build / "examples" / "device-host"})
    if (fs::exists(dir / name)) return dir / name;
  return existing(armel_build / name, "build the device's files: cmake --preset armel && cmake --build --preset armel");
}

fs::path Layout::kit_registry() const {
  if (installed) return existing(prefix / "share" / "cargo" / "registry", "reinstall the rustload-tools package");
  return existing(native_build / "kit-registry", "build it: cmake --build --preset native --target kit_registry");
}

// Unlike the lookups above, this does not check that the folder exists.
fs::path Layout::doc_dir() const {
  return installed ? prefix / "share" / "doc" / "rustload-tools" : source_dir;
}

void require_regular_file(const std::string& given, const std::string& what) {
  std::error_code failed;
  const fs::file_status status = fs::status(given, failed);
  switch (status.type()) {
    case fs::file_type::regular: return;
    case fs::file_type::not_found: fail("{}: no such file: give {}", printable(given), what);
    case fs::file_type::directory: fail("{} is a folder: give {}, a file", printable(given), what);
    case fs::file_type::none:
    case fs::file_type::unknown: fail("{}: cannot see it: {}", printable(given), failed.message());
    default: fail("{} is a device, a FIFO or a socket, not a file: give {}", printable(given), what);
  }
}

}  // namespace rustload
