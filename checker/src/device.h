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
    std::string glibc_from;            // "--glibc", or the libc.so.6 it was read from
    std::vector<std::string> library_dirs() const;
    // Maps a path on the device to the copy of it in the sysroot.
    std::string on_host(const std::string &device_path) const;
};

// The folder the ARM toolchain's libraries are in, as built in; the default sysroot.
std::string toolchain_sysroot();

// Describes the device from the options; `error` is set when the sysroot is no folder.
Device describe_device(const std::optional<std::string> &sysroot, const std::optional<Version> &glibc,
                       std::string &error);

// True for the libraries glibc itself provides, whose GLIBC_x.y versions follow the device's glibc.
bool is_glibc_library(const std::string &name);

}  // namespace check
