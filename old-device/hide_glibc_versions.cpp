// hide-glibc-versions: turns copies of a newer glibc's libraries into those of an older
// device, as its loader sees them. In each FILE, every version definition GLIBC_x.y newer
// than VERSION, and every version need of one, gets a hash no name can have, so that
// glibc's libraries still match each other (by hash and name) while any other object
// that needs such a version is refused with the loader's own "version `GLIBC_x.y' not
// found". Files are edited in place; nothing in them moves.
//
//   hide-glibc-versions VERSION [--moved LIST] FILE...
//
// --moved LIST: lines LIBRARY<TAB>SYMBOL<TAB>VERSION, functions that at the device's glibc
// lived in another library (libpthread.so.0, say) than libc.so.6: in libc.so.6 their
// entries at that version, kept there as non-default versions, are hidden too (their
// .gnu.version entries point at a hidden version), so that only that library has them.
//
// It prints, for each file, the versions it hid ("defines" and "needs" lines) and the
// number of symbols it moved out.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Version = std::vector<unsigned>;

// "2.28" -> {2, 28}; digits and dots only, two or three parts.
std::optional<Version> parse_version(const std::string &text)
{
    Version parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        parts.push_back(static_cast<unsigned>(std::stoul(part)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    return parts;
}

// The number of a version name GLIBC_x.y[.z]; none for GLIBC_PRIVATE and other names.
// GLIBC_ABI_DT_RELR counts as 2.36, the release that brought it.
std::optional<Version> glibc_number(const char *name)
{
    if (!name || std::strncmp(name, "GLIBC_", 6) != 0)
        return std::nullopt;
    if (std::strcmp(name, "GLIBC_ABI_DT_RELR") == 0)
        return Version{2, 36};
    return parse_version(name + 6);
}

// Every ELF hash is below 2^28: with this bit set a hash matches no name's.
constexpr uint32_t hidden_bit = 0x80000000u;

std::string libelf_error() { return elf_errmsg(-1) ? elf_errmsg(-1) : "unknown libelf error"; }

struct Hidden {
    std::set<std::string> defined, needed;
    std::set<unsigned> indices;  // of the hidden version definitions
    size_t moved = 0;
    size_t unversioned = 0;      // newer default versions kept from unversioned lookups
};

// SYMBOL -> the version it had in the library it lived in.
using Moved = std::map<std::string, std::string>;

std::string soname_of(Elf *elf)
{
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_DYNAMIC)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        GElf_Dyn dyn;
        for (int i = 0; data && gelf_getdyn(data, i, &dyn); ++i)
            if (dyn.d_tag == DT_SONAME) {
                const char *name = elf_strptr(elf, shdr.sh_link, dyn.d_un.d_val);
                return name ? name : "";
            }
    }
    return "";
}

// Calls change(name, versym) for each defined dynamic symbol with its .gnu.version entry,
// and writes back the entries it changed; returns the number changed, or -1 with `error`.
template <typename Change>
long change_versions(Elf *elf, Change change, std::string &error)
{
    Elf_Scn *versym_scn = nullptr;
    GElf_Shdr versym_shdr;
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));)
        if (gelf_getshdr(scn, &versym_shdr) && versym_shdr.sh_type == SHT_GNU_versym) {
            versym_scn = scn;
            break;
        }
    if (!versym_scn)
        return 0;
    Elf_Scn *dynsym_scn = elf_getscn(elf, versym_shdr.sh_link);
    GElf_Shdr dynsym_shdr;
    Elf_Data *versyms = elf_getdata(versym_scn, nullptr);
    Elf_Data *symbols = dynsym_scn && gelf_getshdr(dynsym_scn, &dynsym_shdr) ? elf_getdata(dynsym_scn, nullptr) : nullptr;
    if (!versyms || !symbols) {
        error = "cannot read its dynamic symbols: " + libelf_error();
        return -1;
    }
    long changed = 0;
    GElf_Sym sym;
    GElf_Versym versym;
    for (int i = 1; gelf_getsym(symbols, i, &sym) && gelf_getversym(versyms, i, &versym); ++i) {
        if (sym.st_shndx == SHN_UNDEF)
            continue;
        const char *name = elf_strptr(elf, dynsym_shdr.sh_link, sym.st_name);
        const GElf_Versym was = versym;
        change(name ? name : "", versym);
        if (versym == was)
            continue;
        if (!gelf_update_versym(versyms, i, &versym)) {
            error = "cannot write a symbol's version: " + libelf_error();
            return -1;
        }
        ++changed;
    }
    if (changed)
        elf_flagdata(versyms, ELF_C_SET, ELF_F_DIRTY);
    return changed;
}

// Points the .gnu.version entries of the moved symbols' non-default entries at a
// hidden version (`dead`, one whose hash no name has), marked hidden (0x8000), so that
// neither a versioned nor an unversioned lookup finds them here.
bool move_out(Elf *elf, const Moved &moved, const std::map<unsigned, std::string> &version_names, unsigned dead,
              Hidden &hidden, std::string &error)
{
    const long changed = change_versions(elf, [&](const std::string &name, GElf_Versym &versym) {
        if (!(versym & 0x8000))
            return;  // only those that are not the default version
        auto found = moved.find(name);
        auto version = version_names.find(versym & 0x7fff);
        if (found != moved.end() && version != version_names.end() && version->second == found->second)
            versym = static_cast<GElf_Versym>(dead | 0x8000);
    }, error);
    hidden.moved += changed > 0 ? changed : 0;
    return changed >= 0;
}

// Marks the default entries of the hidden versions hidden (0x8000) in .gnu.version as
// well: an unversioned lookup (a weak reference linked for an older glibc, or dlsym) takes
// a default version it meets, and on a device of that glibc there is none to meet. A
// versioned lookup still finds them, so glibc's own libraries keep working together.
bool hide_newer_defaults(Elf *elf, Hidden &hidden, std::string &error)
{
    const long changed = change_versions(elf, [&](const std::string &, GElf_Versym &versym) {
        if (!(versym & 0x8000) && hidden.indices.count(versym & 0x7fff))
            versym = static_cast<GElf_Versym>(versym | 0x8000);
    }, error);
    hidden.unversioned += changed > 0 ? changed : 0;
    return changed >= 0;
}

// Marks, in one version section, the entries of versions newer than `device`.
bool hide_in_section(Elf *elf, Elf_Scn *scn, const GElf_Shdr &shdr, const Version &device, Hidden &hidden,
                     std::map<unsigned, std::string> &version_names, unsigned &dead, std::string &error)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data) {
        error = "cannot read a version section: " + libelf_error();
        return false;
    }
    bool changed = false;
    size_t offset = 0;
    for (size_t n = 0; n < shdr.sh_info; ++n) {  // sh_info: the number of entries
        if (shdr.sh_type == SHT_GNU_verdef) {
            GElf_Verdef def;
            GElf_Verdaux aux;
            if (!gelf_getverdef(data, offset, &def) || !gelf_getverdaux(data, offset + def.vd_aux, &aux)) {
                error = "a version definition lies outside its section";
                return false;
            }
            const char *name = elf_strptr(elf, shdr.sh_link, aux.vda_name);
            if (name)
                version_names[def.vd_ndx] = name;
            auto number = glibc_number(name);
            // The base entry (VER_FLG_BASE) names the file, not a version.
            if (!(def.vd_flags & VER_FLG_BASE) && number && *number > device && !(def.vd_hash & hidden_bit)) {
                def.vd_hash |= hidden_bit;
                if (!gelf_update_verdef(data, offset, &def)) {
                    error = "cannot write a version definition: " + libelf_error();
                    return false;
                }
                hidden.defined.insert(name);
                changed = true;
            }
            if (!(def.vd_flags & VER_FLG_BASE) && (def.vd_hash & hidden_bit)) {
                dead = def.vd_ndx;
                hidden.indices.insert(def.vd_ndx);
            }
            if (!def.vd_next)
                break;
            offset += def.vd_next;
        } else {
            GElf_Verneed need;
            if (!gelf_getverneed(data, offset, &need)) {
                error = "a version need lies outside its section";
                return false;
            }
            size_t aux_offset = offset + need.vn_aux;
            for (size_t a = 0; a < need.vn_cnt; ++a) {
                GElf_Vernaux aux;
                if (!gelf_getvernaux(data, aux_offset, &aux)) {
                    error = "a needed version lies outside its section";
                    return false;
                }
                const char *name = elf_strptr(elf, shdr.sh_link, aux.vna_name);
                auto number = glibc_number(name);
                if (number && *number > device && !(aux.vna_hash & hidden_bit)) {
                    aux.vna_hash |= hidden_bit;
                    if (!gelf_update_vernaux(data, aux_offset, &aux)) {
                        error = "cannot write a needed version: " + libelf_error();
                        return false;
                    }
                    const char *from = elf_strptr(elf, shdr.sh_link, need.vn_file);
                    hidden.needed.insert(std::string(name) + " of " + (from ? from : "?"));
                    changed = true;
                }
                if (!aux.vna_next)
                    break;
                aux_offset += aux.vna_next;
            }
            if (!need.vn_next)
                break;
            offset += need.vn_next;
        }
    }
    if (changed)
        elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
    return true;
}

bool hide_in_file(const char *path, const Version &device, const Moved &moved, std::string &error)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    Elf *elf = elf_begin(fd, ELF_C_RDWR, nullptr);
    bool ok = false;
    Hidden hidden;
    std::map<unsigned, std::string> version_names;
    unsigned dead = 0;
    if (!elf || elf_kind(elf) != ELF_K_ELF) {
        error = "not an ELF file";
    } else {
        // Keep every offset and size as it is in the file: only the hashes change.
        elf_flagelf(elf, ELF_C_SET, ELF_F_LAYOUT);
        ok = true;
        for (Elf_Scn *scn = nullptr; ok && (scn = elf_nextscn(elf, scn));) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr)) {
                error = "cannot read a section header: " + libelf_error();
                ok = false;
            } else if (shdr.sh_type == SHT_GNU_verdef || shdr.sh_type == SHT_GNU_verneed) {
                ok = hide_in_section(elf, scn, shdr, device, hidden, version_names, dead, error);
            }
        }
        if (ok && !hidden.indices.empty())
            ok = hide_newer_defaults(elf, hidden, error);
        if (ok && !moved.empty() && soname_of(elf) == "libc.so.6") {
            if (!dead) {
                error = "no version is hidden, so the moved symbols cannot be";
                ok = false;
            } else {
                ok = move_out(elf, moved, version_names, dead, hidden, error);
            }
        }
        if (ok && (!hidden.defined.empty() || !hidden.needed.empty() || hidden.moved || hidden.unversioned) &&
            elf_update(elf, ELF_C_WRITE) < 0) {
            error = "cannot write it: " + libelf_error();
            ok = false;
        }
    }
    if (elf)
        elf_end(elf);
    close(fd);
    if (ok) {
        std::string line;
        for (const auto &name : hidden.defined)
            line += " " + name;
        if (!line.empty())
            std::printf("%s: defines, hidden:%s\n", path, line.c_str());
        line.clear();
        for (const auto &name : hidden.needed)
            line += " " + name;
        if (!line.empty())
            std::printf("%s: needs, hidden:%s\n", path, line.c_str());
        if (hidden.unversioned)
            std::printf("%s: newer defaults, hidden from unversioned lookups: %zu symbols\n", path,
                        hidden.unversioned);
        if (hidden.moved)
            std::printf("%s: moved out, hidden: %zu symbols\n", path, hidden.moved);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: hide-glibc-versions VERSION [--moved LIST] FILE...\n");
        return 2;
    }
    auto device = parse_version(argv[1]);
    if (!device) {
        std::fprintf(stderr, "hide-glibc-versions: '%s' is not a glibc version such as 2.28\n", argv[1]);
        return 2;
    }
    if (elf_version(EV_CURRENT) == EV_NONE) {
        std::fprintf(stderr, "hide-glibc-versions: libelf is unusable: %s\n", libelf_error().c_str());
        return 2;
    }
    int first = 2;
    Moved moved;
    if (argc > 3 && std::strcmp(argv[2], "--moved") == 0) {
        std::ifstream list(argv[3]);
        if (!list) {
            std::fprintf(stderr, "hide-glibc-versions: %s: cannot read it\n", argv[3]);
            return 2;
        }
        for (std::string line; std::getline(list, line);) {
            size_t tab1 = line.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
            if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos) {
                std::fprintf(stderr, "hide-glibc-versions: %s: not LIBRARY<TAB>SYMBOL<TAB>VERSION: %s\n", argv[3],
                             line.c_str());
                return 2;
            }
            moved[line.substr(tab1 + 1, tab2 - tab1 - 1)] = line.substr(tab2 + 1);
        }
        first = 4;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        std::string error;
        if (!hide_in_file(argv[i], *device, moved, error)) {
            std::fprintf(stderr, "hide-glibc-versions: %s: %s\n", argv[i], error.c_str());
            status = 1;
        }
    }
    return status;
}
