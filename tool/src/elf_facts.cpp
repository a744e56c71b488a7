#include "elf_facts.h"

#include "output.h"

#include <checks.h>
#include <device.h>
#include <elf_file.h>
#include <flavour.h>

#include <fstream>

namespace rustload {

namespace {

std::string newest_defined_text(const check::Library& library, const std::string& prefix) {
  const auto newest = check::newest_defined(library, prefix);
  return newest ? check::version_text(*newest) : "";
}

std::string machine_text(const check::Library& library) {
  std::string machine;
  switch (library.machine) {
    case EM_ARM: machine = "ARM"; break;
    case EM_386: machine = "x86"; break;
    case EM_X86_64: machine = "x86-64"; break;
    case EM_AARCH64: machine = "AArch64"; break;
    default: machine = "machine " + std::to_string(library.machine);
  }
  return machine + (library.elf_class == ELFCLASS64 ? ", 64-bit" : ", 32-bit");
}

}  // namespace

LibraryFacts library_facts(const std::filesystem::path& file) {
  LibraryFacts facts;
  const check::Library library = check::read_library_file(file.string());
  if (library.unreadable) {
    facts.unreadable = *library.unreadable;
    return facts;
  }
  facts.readable = true;
  facts.machine = machine_text(library);
  facts.arm32 = library.machine == EM_ARM && library.elf_class == ELFCLASS32;
  const std::string unusable = check::unusable_reason(library);
  facts.hard_float = unusable == "hard-float";
  facts.flavour = unusable;
  facts.fits = unusable.empty();
  if (unusable.empty() || facts.hard_float) {
    facts.flavour = check::flavour_name(library);
    for (const check::Findings& found : {check::check_abi(library), check::check_architecture(library)})
      for (const check::Finding& finding : found) facts.fits = facts.fits && finding.severity != check::Severity::error;
  }
  facts.glibc = newest_defined_text(library, "GLIBC_");
  facts.glibcxx = newest_defined_text(library, "GLIBCXX_");
  return facts;
}

bool is_elf(const std::vector<char>& head) {
  return head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

std::string program_interpreter(const std::vector<char>& head) {
  if (!is_elf(head)) return "";
  std::string error;
  check::ElfFile file = check::ElfFile::open_memory(head, error);
  if (!file.elf()) return "";
  size_t count = 0;
  if (elf_getphdrnum(file.elf(), &count) != 0) return "";
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (!gelf_getphdr(file.elf(), static_cast<int>(i), &header) || header.p_type != PT_INTERP) continue;
    if (header.p_offset >= head.size()) return "?";  // named past what was read: dynamic all the same
    size_t end = std::min<size_t>(head.size(), header.p_offset + header.p_filesz);
    std::string interpreter(head.data() + header.p_offset, end - header.p_offset);
    while (!interpreter.empty() && interpreter.back() == '\0') interpreter.pop_back();
    // A segment holding nothing but NULs still marks the program as dynamic, so "?" keeps it apart
    // from the empty answer for a static one.
    return interpreter.empty() ? "?" : interpreter;
  }
  return "";
}

// A file that cannot be opened leaves gcount at 0 and so gives an empty head, which is_elf turns
// down.
std::vector<char> file_head(const std::filesystem::path& file, size_t count) {
  std::vector<char> bytes(count);
  std::ifstream in(file, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void check_launcher_file(const std::filesystem::path& file) {
  std::error_code failed;
  const auto type = std::filesystem::status(file, failed).type();
  if (type == std::filesystem::file_type::not_found) fail("--launcher {}: no such file", printable(file.string()));
  if (type != std::filesystem::file_type::regular)
    fail("--launcher {} is {}, not the launcher's file", printable(file.string()),
         type == std::filesystem::file_type::directory ? "a folder" : "no regular file");
  const LibraryFacts facts = library_facts(file);
  if (!facts.readable || !facts.arm32)
    fail("--launcher {} is not a 32-bit ARM library ({}): the device's launcher is the armel build's librustload.so",
         printable(file.string()), facts.readable ? facts.machine : printable(facts.unreadable));
}

}  // namespace rustload
