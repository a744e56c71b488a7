// What a device's own libraries say of the device: its C library's flavour and glibc, its
// libstdc++'s GLIBCXX, as rustload-check --describe prints them.
#pragma once
#include <ostream>
#include <string>

namespace check {

// Prints key=value lines for the ELF file at `path`:
//   file=PATH
//   machine=ARM, 32-bit (or x86-64, 64-bit, ...)
//   flavour=ARMv5TE soft-float, armhf (ARMv7, hard-float), built for x86-64, ...
//   fits=yes|no        whether a soft-float ARMv5TE device's loader takes it
//   glibc=2.23         the newest GLIBC_2.x it defines (empty: none)
//   glibcxx=3.4.22     the newest GLIBCXX_3.x it defines (empty: none)
// Returns false when the file cannot be read as ELF (and prints why, as unreadable=...).
bool describe_file(std::ostream &out, const std::string &path);

}  // namespace check
