/*
 * Turns a glibc version or device name given as text into a checked value, or fails with a message
 * that repeats the text and how it was given. parse_glibc tests the form first, then the lower and
 * upper bounds, so each mistake gets its own message. The upper bound is read from the toolchain's
 * libc.so.6.
 */
#include "rules.h"

#include "output.h"

#include <elf_file.h>

#include <regex>

namespace rustload {

int newest_glibc_minor() {
  static const int newest = [] {
    const auto newest = check::newest_defined(
        check::read_library_file(check::toolchain_sysroot() + "/lib/libc.so.6"), "GLIBC_");
    // A newest version of {2, 35} gives 35; nothing found, a lone number or another major gives 0,
    // which switches off parse_glibc's upper bound.
    return newest && newest->size() >= 2 && (*newest)[0] == 2 ? static_cast<int>((*newest)[1]) : 0;
  }();
  return newest;
}

Glibc parse_glibc(std::string_view value, std::string_view given_as) {
  const std::string shown = printable(value);
  const int newest = newest_glibc_minor();
  const std::string range = fmt::format("from {}2.4 to {}2.{}", given_as, given_as, newest ? std::to_string(newest) : "N");
  // Two digits at most keep std::stoi within range below: "2.23" gives 23, while "2.05" and
  // "2.23.1" do not match.
  static const std::regex version("2\\.(0|[1-9][0-9]?)");
  std::string text(value);
  std::smatch match;
  if (!std::regex_match(text, match, version))
    fail("{}{} is not a glibc version: give the device's, {}, such as {}2.23 (ldd --version on the device tells it)",
         given_as, shown, range, given_as);
  Glibc glibc{std::stoi(match[1])};
  if (glibc.minor < oldest_glibc_minor)
    fail("{}{} is older than 2.4, the first glibc of ARM EABI, which every device of EABI 5 has at least: give the "
         "device's, {} (ldd --version on the device tells it)",
         given_as, shown, range);
  if (newest && glibc.minor > newest)
    fail("{}{} is newer than 2.{}, the newest glibc the toolchain links for: give {}2.{}, whose libraries need nothing "
         "newer and so start on a device of {} too",
         given_as, shown, newest, given_as, newest, shown);
  return glibc;
}

bool is_device_name(std::string_view name) {
  // One character and up to 63 more make the 64; no slash or leading dot passes, so ".." is
  // refused.
  static const std::regex rule("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  return std::regex_match(std::string(name), rule);
}

void check_device_name(std::string_view name, std::string_view given_as) {
  if (!is_device_name(name))
    fail("{}{} is not a device name: give one of letters, digits, '.', '_' and '-', starting with a letter or digit, "
         "at most 64 characters (rustload device list shows the devices)",
         given_as, printable(name));
}

}  // namespace rustload
