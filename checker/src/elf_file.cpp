/*
 * Opens an ELF file through libelf, from a path or from memory, and turns it into a Library for
 * the checks to judge. read_library goes from the ELF header to the program headers and then the
 * sections, and stops at the first failure that sets unreadable. Sections are read in two passes,
 * because version and relocation entries name dynamic symbols by their index. Ranges given by the
 * headers are compared with the file's size, so a file cut short is reported with a reason of its
 * own.
 */
#include "elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace check {
namespace {

constexpr uint32_t section_arm_attributes = 0x70000003;  // SHT_ARM_ATTRIBUTES
constexpr uint32_t reloc_arm_jump_slot = 22;             // R_ARM_JUMP_SLOT

bool libelf_ready()
{
    // libelf wants elf_version called before its other functions. The static makes that call once
    // and keeps the answer.
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

std::string libelf_error() { return elf_errmsg(-1) ? elf_errmsg(-1) : "unknown libelf error"; }

// True when [offset, offset + length) lies inside a file of `size` bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// libelf gives null for an offset outside the table or a section that holds no strings; callers
// get an empty string instead.
std::string string_at(Elf *elf, size_t section, size_t offset)
{
    const char *s = elf_strptr(elf, section, offset);
    return s ? s : "";
}

// Splits a colon-separated search path and drops empty parts, so "/a::/b" gives /a and /b.
std::vector<std::string> split_path_list(const std::string &list)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // After the last part start becomes size + 1, which ends the loop. For "/lib:/usr" the parts
    // start at 0 and 5, and then start is 10 against a size of 9.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Number of whole entries of `type` in `data`.
size_t entries(Elf *elf, const Elf_Data *data, Elf_Type type)
{
    // gelf_fsize gives 0 on failure, which must not reach the division. An incomplete entry at the
    // end is not counted.
    const size_t entry = gelf_fsize(elf, type, 1, EV_CURRENT);
    return entry ? data->d_size / entry : 0;
}

// Finds out whether the parts to be loaded are wholly in the file, and whether the file asks for
// an executable stack. A failure sets unreadable, which the caller tests before going on.
void read_program_headers(Elf *elf, uint64_t size, Library &lib)
{
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) {
        lib.unreadable = "cannot read its program headers: " + libelf_error();
        return;
    }
    if (count == 0) {
        lib.unreadable = "it has no program headers, so nothing can be loaded from it";
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) {
            lib.unreadable = "cannot read its program headers: " + libelf_error();
            return;
        }
        // The size in the file is what counts here, not the size in memory, which may be larger
        // for zero-filled data. In a 5000-byte file a segment at 4096 may hold 904 bytes; with 905
        // it ends at 5001 and the file is refused.
        if (ph.p_type == PT_LOAD && !inside(ph.p_offset, ph.p_filesz, size)) {
            lib.unreadable = "it is cut short: a loadable segment ends at byte " +
                             std::to_string(ph.p_offset + ph.p_filesz) + " of a " + std::to_string(size) +
                             "-byte file (the launcher refuses it: \"file is truncated\")";
            return;
        }
        if (ph.p_type == PT_GNU_STACK) {
            lib.has_gnu_stack = true;
            lib.executable_stack = (ph.p_flags & PF_X) != 0;
        }
    }
    if (!lib.has_gnu_stack)
        lib.executable_stack = true;  // without the header the loader gives the default, executable stack
}

// Collects the dynamic entries the checks need. Strings are stored as offsets into the string
// table that the section's sh_link names.
void read_dynamic(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    const size_t n = entries(elf, data, ELF_T_DYN);
    for (size_t i = 0; i < n; ++i) {
        GElf_Dyn dyn;
        // DT_NULL ends the table even when the section is longer, so entries after it are not
        // read.
        if (!gelf_getdyn(data, static_cast<int>(i), &dyn) || dyn.d_tag == DT_NULL)
            break;
        switch (dyn.d_tag) {
        case DT_NEEDED: lib.needed.push_back(string_at(elf, sh.sh_link, dyn.d_un.d_val)); break;
        case DT_SONAME: lib.soname = string_at(elf, sh.sh_link, dyn.d_un.d_val); break;
        case DT_RUNPATH: lib.runpath = split_path_list(string_at(elf, sh.sh_link, dyn.d_un.d_val)); break;
        case DT_RPATH: lib.rpath = split_path_list(string_at(elf, sh.sh_link, dyn.d_un.d_val)); break;
        case DT_FLAGS: lib.dt_flags = dyn.d_un.d_val; break;
        case DT_FLAGS_1: lib.dt_flags_1 = dyn.d_un.d_val; break;
        case DT_TEXTREL: lib.textrel = true; break;
        default: break;
        }
    }
    // The same fact can be given as a flag bit or as a tag of its own. Testing after the loop
    // makes the order of the entries irrelevant.
    if (lib.dt_flags & DF_TEXTREL)
        lib.textrel = true;
}

// Keeps the symbols in table order, the empty one at index 0 included, because versions and
// relocations find them by position. A symbol that cannot be read ends the list; skipping it would
// shift those after it.
void read_dynamic_symbols(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    const size_t n = entries(elf, data, ELF_T_SYM);
    lib.dynamic_symbols.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        GElf_Sym s;
        if (!gelf_getsym(data, static_cast<int>(i), &s))
            break;
        Symbol sym;
        sym.name = string_at(elf, sh.sh_link, s.st_name);
        sym.bind = GELF_ST_BIND(s.st_info);
        sym.type = GELF_ST_TYPE(s.st_info);
        sym.visibility = GELF_ST_VISIBILITY(s.st_other);
        sym.defined = s.st_shndx != SHN_UNDEF;
        // An absolute symbol with value 0 counts as defined, yet its address is null, so it is
        // marked apart from ordinary definitions.
        sym.null_address = s.st_shndx == SHN_ABS && s.st_value == 0;
        sym.size = s.st_size;
        lib.dynamic_symbols.push_back(std::move(sym));
    }
}

// Adds to each dynamic symbol its entry from the version table, which runs parallel to the symbol
// table. The symbols must have been read before.
void read_symbol_versions(Elf_Scn *scn, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    for (size_t i = 0; i < lib.dynamic_symbols.size(); ++i) {
        GElf_Versym v;
        if (!gelf_getversym(data, static_cast<int>(i), &v))
            break;
        // The low 15 bits are the index and the top bit marks a hidden version: 0x8003 is version
        // 3, hidden.
        const int index = v & 0x7fff;
        lib.dynamic_symbols[i].version = index >= 2 ? index : -1;  // 0 local, 1 global: unversioned
        lib.dynamic_symbols[i].hidden_version = (v & 0x8000) != 0;
    }
}

// Walks the version-need chains. Every step must move forward inside the data and the
// number of steps is capped by what the data can hold, so a looping chain ends.
void read_version_needs(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    // The inner and outer loops share one count of steps. An entry takes 16 bytes, so 160 bytes of
    // data give a cap of 11, and reaching it stops both loops.
    const size_t cap = data->d_size / sizeof(Elf32_Vernaux) + 1;
    size_t offset = 0, steps = 0;
    for (size_t i = 0; i < sh.sh_info && offset < data->d_size && steps < cap; ++i) {
        GElf_Verneed vn;
        if (!gelf_getverneed(data, static_cast<int>(offset), &vn))
            break;
        const std::string file = string_at(elf, sh.sh_link, vn.vn_file);
        // needs_order keeps each file name once, in the order of the section. The test must come
        // before the [] below, which creates the entry.
        if (!lib.version_needs.count(file))
            lib.needs_order.push_back(file);
        auto &needs = lib.version_needs[file];
        size_t aux = offset + vn.vn_aux;
        for (size_t j = 0; j < vn.vn_cnt && aux < data->d_size && ++steps < cap; ++j) {
            GElf_Vernaux va;
            if (!gelf_getvernaux(data, static_cast<int>(aux), &va))
                break;
            // vna_other is the index that the symbols' version entries use; version_name finds the
            // name again by it.
            needs.push_back({string_at(elf, sh.sh_link, va.vna_name), (va.vna_flags & VER_FLG_WEAK) != 0,
                             static_cast<int>(va.vna_other)});
            if (va.vna_next == 0)
                break;
            aux += va.vna_next;
        }
        if (vn.vn_next == 0)
            break;
        offset += vn.vn_next;
        ++steps;
    }
}

// Walks the chain of definitions and keeps the names a need can be matched with, by index. Only
// the first name of a definition is read, which is its own; further ones name its parents.
void read_version_definitions(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    const size_t cap = data->d_size / sizeof(Elf32_Verdaux) + 1;
    size_t offset = 0;
    for (size_t i = 0; i < sh.sh_info && i < cap && offset < data->d_size; ++i) {
        GElf_Verdef vd;
        if (!gelf_getverdef(data, static_cast<int>(offset), &vd))
            break;
        GElf_Verdaux va;
        // Set for the base definition and for one whose hash does not match too, so a file with
        // versioning can be told from one without it even when version_definitions stays empty.
        lib.has_version_definitions = true;
        // The base definition names the file itself; needs never name it. The loader
        // matches a need by name and hash: a definition whose hash is not its name's
        // (an old device's copy of a newer glibc hides its newer versions so) meets none.
        if (!(vd.vd_flags & VER_FLG_BASE) && vd.vd_cnt > 0 && offset + vd.vd_aux < data->d_size &&
            gelf_getverdaux(data, static_cast<int>(offset + vd.vd_aux), &va)) {
            const std::string name = string_at(elf, sh.sh_link, va.vda_name);
            if (elf_hash(name.c_str()) == vd.vd_hash)
                lib.version_definitions[vd.vd_ndx] = name;
        }
        if (vd.vd_next == 0)
            break;
        offset += vd.vd_next;
    }
}

// Marks each dynamic symbol by how the relocations that name it are bound.
void read_relocations(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    // The two kinds differ in entry size, as RELA carries an addend. Only the info word, which
    // holds symbol and type, is needed from either.
    const bool rela = sh.sh_type == SHT_RELA;
    const size_t n = entries(elf, data, rela ? ELF_T_RELA : ELF_T_REL);
    for (size_t i = 0; i < n; ++i) {
        uint64_t info;
        if (rela) {
            GElf_Rela r;
            if (!gelf_getrela(data, static_cast<int>(i), &r))
                break;
            info = r.r_info;
        } else {
            GElf_Rel r;
            if (!gelf_getrel(data, static_cast<int>(i), &r))
                break;
            info = r.r_info;
        }
        const size_t symbol = GELF_R_SYM(info);
        // Index 0 means that the relocation names no symbol, as with a relative one. An index past
        // the table has no symbol to mark.
        if (symbol == 0 || symbol >= lib.dynamic_symbols.size())
            continue;
        // A jump slot can wait until the function is first called, while other relocations need
        // the address during loading. One symbol may have both kinds and then gets both marks. The
        // type number has this meaning on ARM alone, hence the test of the machine.
        if (GELF_R_TYPE(info) == reloc_arm_jump_slot && lib.machine == EM_ARM)
            lib.dynamic_symbols[symbol].lazy = true;
        else
            lib.dynamic_symbols[symbol].at_load = true;
    }
}

// Notes which files describing the processor are named in a section's data. It runs once per
// section, so a name already noted is not added again.
void find_cpu_feature_files(Elf_Scn *scn, Library &lib)
{
    Elf_Data *data = elf_rawdata(scn, nullptr);
    if (!data || !data->d_buf)
        return;
    const std::string_view bytes(static_cast<const char *>(data->d_buf), data->d_size);
    for (const char *file : {"/proc/cpuinfo", "/proc/self/auxv"}) {
        // With the NUL the first name is 14 bytes, so "/proc/cpuinfo" inside a longer path such as
        // "/proc/cpuinfo.old" does not match.
        const std::string_view name(file, std::strlen(file) + 1);  // with its NUL, as a C string ends
        if (bytes.find(name) != std::string_view::npos &&
            std::find(lib.cpu_feature_files.begin(), lib.cpu_feature_files.end(), file) == lib.cpu_feature_files.end())
            lib.cpu_feature_files.push_back(file);
    }
}

// Adds the defined symbols whose name contains part without being equal to it, such as a mangled
// name with rust_load inside. Undefined ones are left out, since they offer no function here.
void collect_names_with(Elf *elf, Elf_Scn *scn, const GElf_Shdr &sh, const char *part, Library &lib)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    const size_t n = entries(elf, data, ELF_T_SYM);
    for (size_t i = 0; i < n; ++i) {
        GElf_Sym s;
        if (!gelf_getsym(data, static_cast<int>(i), &s))
            break;
        const char *name = elf_strptr(elf, sh.sh_link, s.st_name);
        if (name && std::strstr(name, part) && std::strcmp(name, part) != 0 && s.st_shndx != SHN_UNDEF)
            lib.local_names_with_rust_load.push_back(name);
    }
}

// Goes through the sections once, reading dynamic entries, symbols and attributes and putting
// aside what depends on the symbols. It then reads those, and last looks for names that resemble a
// missing entry. lib.machine must already be set, as ARM's own section and relocation types depend
// on it.
void read_sections(Elf *elf, uint64_t size, Library &lib)
{
    size_t count = 0;
    if (elf_getshdrnum(elf, &count) != 0) {
        lib.unreadable = "cannot read its section headers: " + libelf_error();
        return;
    }
    // Section 0 is a reserved empty entry, so a count of 1 means no real section.
    lib.has_sections = count > 1;
    // Symbols first: the version and relocation sections refer to them.
    std::vector<std::pair<Elf_Scn *, GElf_Shdr>> later;
    Elf_Scn *symtab = nullptr;
    GElf_Shdr symtab_header{};
    // 0 stands for no symbol table yet. That is unambiguous, because elf_nextscn starts at section
    // 1.
    size_t dynsym_index = 0;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) {
            lib.unreadable = "cannot read its section headers: " + libelf_error();
            return;
        }
        // A NOBITS section such as .bss has a size but takes no bytes in the file, so its range
        // says nothing about a file cut short.
        if (sh.sh_type != SHT_NOBITS && !inside(sh.sh_offset, sh.sh_size, size)) {
            lib.unreadable = "it is cut short: section " + std::to_string(elf_ndxscn(scn)) + " ends at byte " +
                             std::to_string(sh.sh_offset + sh.sh_size) + " of a " + std::to_string(size) +
                             "-byte file (the launcher refuses it: \"file is truncated\")";
            return;
        }
        switch (sh.sh_type) {
        case SHT_DYNAMIC: read_dynamic(elf, scn, sh, lib); break;
        case SHT_DYNSYM:
            // The first dynamic symbol table is the one used. Reading a second would append to the
            // list and break the match between index and position.
            if (!dynsym_index) {
                read_dynamic_symbols(elf, scn, sh, lib);
                dynsym_index = elf_ndxscn(scn);
            }
            break;
        // The full symbol table is only remembered here, and read at the end if no plain entry is
        // found.
        case SHT_SYMTAB: symtab = scn; symtab_header = sh; break;
        case SHT_GNU_versym: case SHT_GNU_verneed: case SHT_GNU_verdef: case SHT_REL: case SHT_RELA:
            later.emplace_back(scn, sh);
            break;
        case SHT_PROGBITS:
            // String constants lie in loaded sections that are not code, so only those are
            // searched.
            if ((sh.sh_flags & SHF_ALLOC) && !(sh.sh_flags & SHF_EXECINSTR))
                find_cpu_feature_files(scn, lib);
            break;
        default:
            if (sh.sh_type == section_arm_attributes && lib.machine == EM_ARM && !lib.arm_attributes) {
                // The raw bytes are taken, as the attributes have a format of their own. If they
                // cannot be had, an empty value is still set, which keeps a section without
                // contents apart from no section at all.
                if (Elf_Data *raw = elf_rawdata(scn, nullptr); raw && raw->d_buf)
                    lib.arm_attributes.emplace(static_cast<unsigned char *>(raw->d_buf),
                                               static_cast<unsigned char *>(raw->d_buf) + raw->d_size);
                else
                    lib.arm_attributes.emplace();
            }
            break;
        }
    }
    for (auto &[scn, sh] : later) {
        switch (sh.sh_type) {
        case SHT_GNU_versym: read_symbol_versions(scn, lib); break;
        case SHT_GNU_verneed: read_version_needs(elf, scn, sh, lib); break;
        case SHT_GNU_verdef: read_version_definitions(elf, scn, sh, lib); break;
        default:
            // Relocations tied to another symbol table, or to none, are passed over: their indexes
            // would mark the wrong symbols.
            if (sh.sh_link == dynsym_index && dynsym_index)
                read_relocations(elf, scn, sh, lib);
            break;
        }
    }
    // A mangled entry is looked for only where the plain one is missing: the full symbol
    // table of an unstripped Rust build is large.
    bool has_entry = false;
    for (const Symbol &s : lib.dynamic_symbols)
        has_entry = has_entry || (s.defined && s.name == "rust_load");
    if (!has_entry) {
        for (size_t i = 0; i < lib.dynamic_symbols.size(); ++i) {
            const std::string &name = lib.dynamic_symbols[i].name;
            if (lib.dynamic_symbols[i].defined && name != "rust_load" && name.find("rust_load") != std::string::npos)
                lib.local_names_with_rust_load.push_back(name);
        }
        if (symtab)
            collect_names_with(elf, symtab, symtab_header, "rust_load", lib);
    }
}

}  // namespace

// Opens the file and hands it to libelf. On failure error is set and the ElfFile is still
// returned, and its destructor releases whatever was opened. On success error is left untouched,
// so the caller must pass it in empty.
ElfFile ElfFile::open_path(const std::string &path, std::string &error)
{
    ElfFile file;
    if (!libelf_ready()) {
        error = "libelf cannot be initialised";
        return file;
    }
    file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd_ < 0) {
        error = errno == ENOENT ? "no such file" : std::string("cannot open it: ") + std::strerror(errno);
        return file;
    }
    struct stat st;
    if (fstat(file.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a directory, not a library file" : "it is not a regular file";
        return file;
    }
    file.size_ = static_cast<uint64_t>(st.st_size);
    // Tested before libelf sees the file, so that an empty one gets a reason of its own.
    if (file.size_ == 0) {
        error = "the file is empty";
        return file;
    }
    file.elf_ = elf_begin(file.fd_, ELF_C_READ_MMAP, nullptr);
    if (!file.elf_)
        error = "cannot read it: " + libelf_error();
    return file;
}

ElfFile ElfFile::open_memory(std::vector<char> bytes, std::string &error)
{
    ElfFile file;
    if (!libelf_ready()) {
        error = "libelf cannot be initialised";
        return file;
    }
    // libelf reads from this buffer in place, so the ElfFile must own the bytes before elf_memory
    // is called and keep them unchanged until elf_end.
    file.bytes_ = std::move(bytes);
    file.size_ = file.bytes_.size();
    if (file.size_ == 0) {
        error = "the file is empty";
        return file;
    }
    file.elf_ = elf_memory(file.bytes_.data(), file.bytes_.size());
    if (!file.elf_)
        error = "cannot read it: " + libelf_error();
    return file;
}

// The source is left with -1 and null, so its destructor closes nothing twice. Moving the vector
// keeps its buffer where it is, so an elf_ opened from memory still points at valid bytes.
ElfFile::ElfFile(ElfFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), elf_(std::exchange(other.elf_, nullptr)),
      size_(other.size_), bytes_(std::move(other.bytes_))
{
}

ElfFile::~ElfFile()
{
    // The libelf handle goes first, as it rests on the descriptor or on bytes_. Members are
    // destroyed after this body, so the buffer outlives the handle.
    if (elf_)
        elf_end(elf_);
    if (fd_ >= 0)
        ::close(fd_);
}

// Fills a Library from an opened file. When unreadable is set, the fields hold only what was read
// up to that point. The ElfFile must stay alive during the call.
Library read_library(const ElfFile &file, const std::string &path)
{
    Library lib;
    lib.path = path;
    Elf *elf = file.elf();
    // elf_kind gives ELF_K_NONE for a null handle, so a file that libelf could not open ends here
    // too.
    if (elf_kind(elf) != ELF_K_ELF) {
        lib.unreadable = "it is not an ELF file";
        return lib;
    }
    size_t ident_size = 0;
    const char *ident = elf_getident(elf, &ident_size);
    GElf_Ehdr eh;
    if (!ident || ident_size < EI_NIDENT || !gelf_getehdr(elf, &eh)) {
        lib.unreadable = "it is cut short: its ELF header is incomplete";
        return lib;
    }
    lib.elf_class = static_cast<unsigned char>(ident[EI_CLASS]);
    lib.data = static_cast<unsigned char>(ident[EI_DATA]);
    lib.machine = eh.e_machine;
    lib.type = eh.e_type;
    lib.flags = eh.e_flags;
    const std::string bytes = std::to_string(file.size()) + " bytes";
    // Both factors are 16-bit fields, so the 64-bit product cannot overflow. Nine headers of 32
    // bytes at offset 52 end at byte 340, which the file must reach.
    if (!inside(eh.e_phoff, uint64_t(eh.e_phnum) * eh.e_phentsize, file.size())) {
        lib.unreadable = "it is cut short: its program headers end past its " + bytes +
                         " (the loader says \"cannot read file data\")";
        return lib;
    }
    // The segments first: they decide whether it loads; the sections only what can be checked.
    read_program_headers(elf, file.size(), lib);
    if (lib.unreadable)
        return lib;
    // An offset of 0 means that there is no section table, which is allowed. By now the loadable
    // segments are known to be complete, which is why the message says the file may still load.
    if (eh.e_shoff && !inside(eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize, file.size())) {
        lib.unreadable = "it is cut short after its loadable segments: its section headers end past its " + bytes +
                         ", so it is not the whole file and cannot be checked (it may still load)";
        return lib;
    }
    read_sections(elf, file.size(), lib);
    return lib;
}

// A file that cannot be opened also yields a Library, with the reason in unreadable, so callers
// have one place to look for failure.
Library read_library_file(const std::string &path)
{
    std::string error;
    ElfFile file = ElfFile::open_path(path, error);
    if (!error.empty()) {
        Library lib;
        lib.path = path;
        lib.unreadable = error;
        return lib;
    }
    return read_library(file, path);
}

// Finds the name behind a symbol's version index, first among the file's own definitions and then
// among its needs, which share one numbering within a file. An unversioned symbol's -1 matches
// nothing and gives an empty string, as does a definition left out for its hash.
std::string version_name(const Library &library, int index)
{
    if (auto it = library.version_definitions.find(index); it != library.version_definitions.end())
        return it->second;
    for (const auto &[file, needs] : library.version_needs)
        for (const VersionNeed &need : needs)
            if (need.index == index)
                return need.name;
    return "";
}

}  // namespace check
