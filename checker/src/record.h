// The record of a device read with `rustload device add`: DIR/device.toml, beside DIR/root
// (the device's loader, libraries and a few programs at their device paths). One reader for
// the checker (rustload-check --device) and the tool, with a TOML library, so that no value
// can add or change a key; a key given twice is an error.
#pragma once

#include <string>
#include <vector>

namespace check {

struct DeviceRecord {
  std::string name;
  std::string source;              // the folder, tarball or ssh:// URL it was read from
  std::string glibc;               // "2.23": the newest GLIBC_2.N its libc.so.6 defines
  std::string glibcxx;             // "3.4.22", or empty: no libstdc++
  std::string layout;              // "multiarch" or "flat"
  std::vector<std::string> libdirs;  // its library folders, device paths
  std::string loader;              // device path of its dynamic loader
  std::string shell;               // device path of its shell (or busybox)
  std::vector<std::string> hosts;  // device paths of dynamic programs that reach main with the launcher
  std::string flavour;             // its C library's, in words
  bool armv5te_libc = true;        // whether the emulated ARM926 runs its programs
  std::string launcher_path;       // where its hosts find the launcher, device path
  // What identifies its C library as read, to tell a device changed since (reflashed):
  // the sha256 of its libc.so.6 and its loader, and of its os-release (empty: it has none).
  std::string libc;                // device path of its libc.so.6
  std::string libc_sha256, loader_sha256;
  std::string os_release, os_release_sha256;
  // Read over SSH.
  std::string ssh_url, ssh_key, ssh_config;  // the URL, and the key and config files used (absolute paths)
  std::string ssh_known_hosts;     // the known_hosts file that pins its host key, or empty: the user's own
  std::string kernel, cpu, cpuinfo_flags;
};

// Reads DIR/device.toml. When it is missing or malformed, or its glibc is not a version
// 2.N, `error` says so in one line, naming the file and the value, with the fix.
DeviceRecord read_device_record(const std::string &dir, std::string &error);

}  // namespace check
