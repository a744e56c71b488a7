// Reading a device with `rustload device add NAME FROM`: from a folder holding its root, a
// tarball of one, or the device itself over SSH. What it sends is untrusted data: only
// regular files, folders and symbolic links (resolved inside its root) are taken; device
// nodes, FIFOs and sockets are counted and never made; what is kept is the user's, with
// modes u=rwX,go=rX; a tarball is listed before anything is written; the bytes fetched, a
// tarball's unpacked size and a single file's size have limits, past which the read stops
// at once and leaves nothing. The device folder is made beside the others and renamed into
// place whole.
#pragma once

#include "device_record.h"

#include <cstdint>
#include <string>

namespace rustload {

struct ReadLimits {
  std::uint64_t fetched = std::uint64_t(1) << 30;   // bytes read from a device over SSH
  std::uint64_t unpacked = std::uint64_t(8) << 30;  // all the regular members of a tarball
  std::uint64_t file = std::uint64_t(512) << 20;    // any one file
};

// "512M", "2G", "100000": bytes, with K, M or G (powers of 1024). Fails with the fix.
std::uint64_t parse_size(const std::string& value, const std::string& given_as);

struct ReadRequest {
  std::string name;
  std::string from;
  ReadLimits limits;
  // Over SSH: the key, ssh config and known_hosts to use (empty: the user's own).
  std::string ssh_key, ssh_config, ssh_known_hosts;
  std::string host_key_fix;  // what to do when its host key is unknown or changed
  bool print_summary = true; // on standard output
};

// Reads the device into devices_dir()/NAME (replacing one of that name), prints its
// summary on standard output and returns its record. Throws Failure with the reason.
DeviceRecord add_device(const ReadRequest& request);

// Removes what runs killed half way left in devices_dir().
void remove_leftovers();

}  // namespace rustload
