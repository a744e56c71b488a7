// The rules that every subcommand checks its inputs by, each in one place, each with one
// line that names the fix.
#pragma once

#include <device.h>  // the checker's statement of the glibc floor and default

#include <string>
#include <string_view>

namespace rustload {

// A device's glibc, 2.N: from 2.4 (the first glibc of ARM EABI) to the toolchain's own.
struct Glibc {
  int minor = 23;
  std::string text() const { return "2." + std::to_string(minor); }
  bool operator==(const Glibc& other) const { return minor == other.minor; }
};

// The glibc assumed when none is given: the oldest that both Rust toolchains' own
// documentation states for armv5te-unknown-linux-gnueabi.
constexpr Glibc default_glibc{static_cast<int>(check::default_glibc_minor)};
constexpr int oldest_glibc_minor = static_cast<int>(check::oldest_glibc_minor);

// The newest glibc the toolchain links for (the newest GLIBC_2.N its libc.so.6 defines),
// read once; 0 when the toolchain is not installed yet.
int newest_glibc_minor();

// `value` as the user gave it; `given_as` is how ("--glibc ", "GLIBC=", "glibc = " of
// the crate's metadata), for the message. Throws Failure (exit 2) out of range.
Glibc parse_glibc(std::string_view value, std::string_view given_as);

// A device's name: a letter or digit, then letters, digits, '.', '_' and '-', at most 64
// characters. The same rule for every command that takes one.
void check_device_name(std::string_view name, std::string_view given_as);
bool is_device_name(std::string_view name);

}  // namespace rustload
