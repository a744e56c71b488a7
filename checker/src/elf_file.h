// Reading one ELF file: what the checks need of it, gathered once with libelf.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gelf.h>

namespace check {

// Owns a libelf descriptor and, when it read a file, the file's descriptor.
class ElfFile {
public:
    static ElfFile open_path(const std::string &path, std::string &error);
    static ElfFile open_memory(std::vector<char> bytes, std::string &error);
    ElfFile(ElfFile &&other) noexcept;
    ElfFile &operator=(ElfFile &&) = delete;
    ElfFile(const ElfFile &) = delete;
    ~ElfFile();

    Elf *elf() const { return elf_; }
    uint64_t size() const { return size_; }

private:
    ElfFile() = default;
    int fd_ = -1;
    Elf *elf_ = nullptr;
    uint64_t size_ = 0;
    std::vector<char> bytes_;  // the image elf_ reads, for a file read from memory
};

struct Symbol {
    std::string name;
    unsigned char bind = 0, type = 0, visibility = 0;
    bool defined = false;
    bool null_address = false; // an absolute symbol of value 0
    uint64_t size = 0;
    int version = -1;          // index into the version needs or definitions; -1: unversioned
    bool hidden_version = false;  // a defined symbol's older version, kept for programs linked before
    bool at_load = false;      // named by a relocation the loader binds when it opens the file
    bool lazy = false;         // named by a PLT relocation, bound at its first call
};

struct VersionNeed {
    std::string name;
    bool weak = false;
    int index = 0;
};

// What one file says of itself. A file that could not be read whole has `unreadable`
// set, and only what came before the fault is filled in.
struct Library {
    std::string path;
    std::optional<std::string> unreadable;  // why the loader could not use it
    unsigned char elf_class = 0, data = 0;
    uint16_t machine = 0, type = 0;
    uint32_t flags = 0;
    bool has_sections = false;

    std::string soname;
    std::vector<std::string> needed;
    std::vector<std::string> runpath, rpath;  // entries, split at ':'
    uint64_t dt_flags = 0, dt_flags_1 = 0;
    bool textrel = false;
    bool executable_stack = false;  // PT_GNU_STACK asks for it, or is missing
    bool has_gnu_stack = false;

    std::vector<Symbol> dynamic_symbols;
    std::map<std::string, std::vector<VersionNeed>> version_needs;  // by library name, in file order
    std::vector<std::string> needs_order;                           // the keys above, in file order
    std::map<int, std::string> version_definitions;                 // by index, but for the base one
    bool has_version_definitions = false;
    std::vector<std::string> local_names_with_rust_load;           // mangled names in .symtab or .dynsym

    std::optional<std::vector<unsigned char>> arm_attributes;  // the section's bytes
    // The files of the CPU's features that its data names ("/proc/cpuinfo", "/proc/self/auxv"):
    // code for several CPUs reads one to pick what the core can run.
    std::vector<std::string> cpu_feature_files;
};

// Reads what the checks need; never fails outright: faults go into `unreadable`.
Library read_library(const ElfFile &file, const std::string &path);
Library read_library_file(const std::string &path);

// The name of the version need or definition of a symbol, or "".
std::string version_name(const Library &library, int index);

}  // namespace check
