// The emulated devices `rustload try` starts a library on, made once per user in the
// cache and shared by every crate and run:
//   old-devices/glibc-N  a root for qemu-arm -L whose C library is, to the loader, glibc
//                        2.N: the toolchain's own, with every newer version hidden, and
//                        hosts built for it (hosts/device_host, hosts/try_host)
//   hosts/debian-armel   Debian's armel dash, unpacked from its package: a real program
//                        of the device's kind, for the toolchain's own glibc
#pragma once

#include "rules.h"

#include <filesystem>

namespace rustload {

namespace fs = std::filesystem;

// The toolchain's armel C library and its kin, which the old devices are made from.
inline constexpr const char* toolchain_sysroot = "/usr/arm-linux-gnueabi";

// The old device of `glibc`, made first when it is not there (locked only while made).
fs::path old_device(Glibc glibc);

// Makes the old device of `glibc` in `dir`, which exists and is empty.
void make_old_device(Glibc glibc, const fs::path& dir);

// The folder Debian's armel dash is unpacked in (bin/dash), fetched first when needed.
fs::path debian_hosts();

// The source of one of our hosts, examples/NAME of the repository or its installed copy.
fs::path host_source(const std::string& relative);

// Builds one of our hosts for the device's glibc with rustload-cc.
void build_host(Glibc glibc, const fs::path& source, const fs::path& output);

}  // namespace rustload
