// The device a library is checked against: a copy of its root, and its glibc version.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace check {

using Version = std::vector<unsigned>;  // 2.34 is {2, 34}

// "2.34" or "GLIBC_2.34" (with `prefix` "GLIBC_"); nothing when it is not such a number.
std::optional<Version> parse_version(const std::string &text, const std::string &prefix = "");
std::string version_text(const Version &v);
int compare_versions(const Version &a, const Version &b);

struct Device {
    std::string sysroot;
    bool default_sysroot = false;      // the ARM toolchain's own, not a real device's
    std::optional<Version> glibc;      // nothing when neither told nor found
    std::string glibc_from;            // "--glibc", "the default", a device.toml, or the libc.so.6 read
    bool glibc_stated = false;         // told rather than read: needs are judged by its number
    std::string folder;                // the device folder given with --device, or ""
    std::vector<std::string> device_library_dirs;  // a device folder's own (device paths); else the usual four
    std::vector<std::string> library_dirs() const;
    // Maps a path on the device to the copy of it in the sysroot.
    std::string on_host(const std::string &device_path) const;
};

// The folder the ARM toolchain's libraries are in, as built in; the default sysroot.
std::string toolchain_sysroot();

// Describes the device from the options; `error` is set when the sysroot is no folder.
Device describe_device(const std::optional<std::string> &sysroot, const std::optional<Version> &glibc,
                       std::string &error);

// The glibc assumed when the device is not described: the oldest that both Rust
// toolchains state for the device's target; and the oldest any device has, 2.4, the first
// glibc of ARM EABI. The one statement of each, for the checker and the tool.
constexpr unsigned default_glibc_minor = 23;
constexpr unsigned oldest_glibc_minor = 4;
const Version default_glibc{2, default_glibc_minor};

// Describes a device folder made by rustload device add: DIR/root is the sysroot, and DIR/device.toml
// gives its glibc and library folders. `error` is set when it is not such a folder.
Device describe_device_folder(const std::string &dir, std::string &error);

struct Library;
// The newest version named `prefix`N.M that the library defines ("GLIBC_": a C library's
// glibc), or nothing. The one reading of it for the checker and the tool.
std::optional<Version> newest_defined(const Library &library, const std::string &prefix);

// True for the libraries glibc itself provides, whose GLIBC_x.y versions follow the device's glibc.
bool is_glibc_library(const std::string &name);

}  // namespace check
