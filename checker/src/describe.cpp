/*
 * Summarises one ELF file as key=value lines. The file is read once into a Library, and the
 * loader's reason for passing it over, the ABI and architecture checks and the version definitions
 * all work from that one object. The path is printed before the outcome is looked at, so an
 * unreadable file still gets its file= line.
 */
#include "describe.h"

#include "checks.h"
#include "device.h"
#include "elf_file.h"
#include "flavour.h"

namespace check {
namespace {

// The newest version definition named PREFIX followed by a number, such as GLIBC_2.23.
std::string newest_defined_text(const Library &lib, const std::string &prefix)
{
    const auto newest = newest_defined(lib, prefix);
    return newest ? version_text(*newest) : "";
}

std::string machine_text(const Library &lib)
{
    std::string machine;
    switch (lib.machine) {
    case EM_ARM: machine = "ARM"; break;
    case EM_386: machine = "x86"; break;
    case EM_X86_64: machine = "x86-64"; break;
    case EM_AARCH64: machine = "AArch64"; break;
    default: machine = "machine " + std::to_string(lib.machine);
    }
    return machine + (lib.elf_class == ELFCLASS64 ? ", 64-bit" : ", 32-bit");
}

}  // namespace

bool describe_file(std::ostream &out, const std::string &path)
{
    const Library lib = read_library_file(path);
    out << "file=" << path << '\n';
    if (lib.unreadable) {
        out << "unreadable=" << *lib.unreadable << '\n';
        return false;
    }
    const std::string unusable = unusable_reason(lib);
    bool fits = unusable.empty();
    std::string flavour = unusable;
    // Hard-float is the one unusable reason that still gets a full flavour name; any other is
    // itself printed as the flavour. The loop can only clear fits, so a hard-float file stays at
    // no.
    if (unusable.empty() || unusable == "hard-float") {
        flavour = flavour_name(lib);
        for (const Findings &found : {check_abi(lib), check_architecture(lib)})
            for (const Finding &f : found)
                fits = fits && f.severity != Severity::error;
    }
    out << "machine=" << machine_text(lib) << '\n'
        << "flavour=" << flavour << '\n'
        << "fits=" << (fits ? "yes" : "no") << '\n'
        << "glibc=" << newest_defined_text(lib, "GLIBC_") << '\n'
        << "glibcxx=" << newest_defined_text(lib, "GLIBCXX_") << '\n';
    return true;
}

}  // namespace check
