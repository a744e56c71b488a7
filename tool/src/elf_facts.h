// What rustload needs of a device's ELF files, read with the checker's libelf reader:
// its C library's glibc and flavour, its libstdc++'s GLIBCXX, and whether a program is
// dynamic (a static one loads no libraries, so it cannot host the launcher).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rustload {

struct LibraryFacts {
  bool readable = false;
  std::string unreadable;  // why not, when it is not
  std::string machine;     // "ARM, 32-bit", "x86-64, 64-bit"
  bool arm32 = false;
  std::string flavour;     // "ARMv5TE soft-float", "armhf (ARMv7, hard-float)", ...
  bool hard_float = false;
  bool fits = false;       // whether the ARMv5TE soft-float device's loader takes it
  std::string glibc;       // the newest GLIBC_2.x it defines, or empty
  std::string glibcxx;     // the newest GLIBCXX_3.x it defines, or empty
};

LibraryFacts library_facts(const std::filesystem::path& file);

// Fails in one line unless `file` is there and is a 32-bit ARM library: what deploy
// --launcher and emulator start --launcher install as the device's launcher.
void check_launcher_file(const std::filesystem::path& file);

// Whether the bytes start an ELF file.
bool is_elf(const std::vector<char>& head);
// The program interpreter an ELF image (its first bytes are enough) asks for, or empty: a
// static program, or no ELF file at all.
std::string program_interpreter(const std::vector<char>& head);
// The first `count` bytes of a file (fewer when it is shorter).
std::vector<char> file_head(const std::filesystem::path& file, size_t count = 65536);

}  // namespace rustload
