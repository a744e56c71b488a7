/*
 * Judges a shared library, and what it would load, against a device before it is opened there, and
 * words each problem as a Finding with a fix. check_library drives it: the root file comes first,
 * then resolve_load_set follows the needed names the way the device's loader would, and the
 * version, glibc-home and symbol checks run over the finished LoadSet. Libraries come from a
 * LibraryCache, whose references must outlive the set, since the set holds plain pointers into it.
 * The set's indexes tie everything together: index 0 is the root, needed_by leads back to the
 * object that asked, and resolved maps an index and a needed name to the object that answers it.
 * Objects marked as the application's are judged; the device's own serve only as providers.
 */
#include "checks.h"
#include "flavour.h"

#include "glibc_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace check {
namespace {

constexpr uint32_t arm_float_hard = 0x400;   // EF_ARM_ABI_FLOAT_HARD
constexpr uint32_t arm_be8 = 0x00800000;     // EF_ARM_BE8
constexpr unsigned char bind_unique = 10;    // STB_GNU_UNIQUE
constexpr size_t load_set_cap = 4096;        // a loop of needed libraries cannot grow it further

const char *const soft_float_fix =
    "build it soft-float for ARMv5TE: the Rust target armv5te-unknown-linux-gnueabi, or "
    "arm-linux-gnueabi-gcc -march=armv5te -mfloat-abi=soft";

// Builds a finding about lib, with its path as the file named. The members are given by position,
// so the order here must follow Finding's declaration. Those left empty include symbols and tried,
// which callers fill in afterwards where they have them.
Finding finding(const Library &lib, Severity severity, std::string check, std::string message, std::string value,
                std::string fix)
{
    return Finding{lib.path, severity, std::move(check), std::move(message), std::move(value), {}, {}, std::move(fix), {}};
}

// An unlisted machine is named by its number, so a file with e_machine 2 reads "machine 2".
std::string machine_name(uint16_t machine)
{
    switch (machine) {
    case EM_386: return "x86 (i386)";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(machine);
    }
}

// The fix for a library linked for a newer glibc than the device's.
std::string link_for_glibc(const Device &device)
{
    // Reads device.glibc without testing it, so callers must know it is set: check_versions calls
    // this under by_glibc_version, and check_glibc_homes returns early without a glibc. With glibc
    // 2.28 and no device folder the setting becomes "--glibc 2.28".
    const std::string v = version_text(*device.glibc);
    const std::string setting = device.folder.empty() ? "--glibc " + v : "--device " + device.folder;
    return "link it for the device's glibc: rustload-cc --glibc " + v + " (for Rust: rustload build " + setting +
           " in the crate)";
}

// The separator goes in once the result holds something, so {"a", "b"} with ", " gives "a, b", an
// empty list gives "", and a leading empty part leaves no separator behind.
std::string join(const std::vector<std::string> &parts, const char *separator)
{
    std::string s;
    for (const std::string &p : parts)
        s += (s.empty() ? "" : separator) + p;
    return s;
}

// The tag's value is the index into the table, so the order of the names matters: 3 gives "VFPv3",
// and 9, one past the last entry, gives "FP arch 9".
std::string fp_arch_name(uint32_t v)
{
    static const char *const names[] = {"none", "VFPv1", "VFPv2", "VFPv3", "VFPv3-D16", "VFPv4", "VFPv4-D16",
                                        "FP for ARMv8", "FPv5-D16 for ARMv8"};
    return v < sizeof names / sizeof names[0] ? names[v] : "FP arch " + std::to_string(v);
}

// The folder part, textually: "/usr/lib/a.so" gives "/usr/lib", "/a.so" gives "/", and a bare
// "a.so" gives ".", so that $ORIGIN always has a folder to stand for.
std::string dirname(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string &path)
{
    // stat follows symbolic links, so a link whose target is missing counts as not there, and the
    // search moves on to the next folder.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A run-path entry with $ORIGIN (or ${ORIGIN}) replaced by the folder of the file that holds it.
std::string expand_origin(const std::string &entry, const std::string &origin, bool &expanded)
{
    std::string out;
    // Each step moves past a whole token or copies one character, and every occurrence is
    // replaced. With origin "/app/lib", "$ORIGIN/../x" becomes "/app/lib/../x". expanded is set
    // but not cleared here, so the caller starts it at false.
    for (size_t at = 0; at < entry.size();) {
        if (entry.compare(at, 9, "${ORIGIN}") == 0) {
            out += origin, at += 9, expanded = true;
        } else if (entry.compare(at, 7, "$ORIGIN") == 0) {
            out += origin, at += 7, expanded = true;
        } else {
            out += entry[at++];
        }
    }
    return out;
}

// A file in a run-path folder, named as the loader opens it: the loader drops the
// folder's trailing slashes (keeping a lone "/") and joins the name with one slash; an
// empty folder is the current one.
std::string path_in(std::string dir, const std::string &name)
{
    // "/usr/lib//" with "libx.so" gives "/usr/lib/libx.so", and "/" gives "/libx.so". The result
    // is also the cache's key, so spelling a folder one way lets the same file be recognised when
    // it is reached twice.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

// Whether other objects can bind to this symbol. Weak and unique definitions count as much as
// global ones, and protected ones are still visible from outside; hidden and internal ones are
// not, and would otherwise make check_symbols take a name as provided.
bool is_exported_definition(const Symbol &s)
{
    return s.defined && !s.name.empty() &&
           (s.bind == STB_GLOBAL || s.bind == STB_WEAK || s.bind == bind_unique) &&
           (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED);
}

}  // namespace

// Reads a file the first time its path is asked for and answers from memory after that, a failed
// read included. Each Library is held through its own pointer, so a reference stays good while the
// cache grows, and one path gives one address: resolve_load_set relies on both.
const Library &LibraryCache::get(const std::string &path)
{
    auto &slot = libraries_[path];
    if (!slot)
        slot = std::make_unique<Library>(read_library_file(path));
    return *slot;
}

// Gives at most one finding, the first thing that rules the file out. The order goes from the
// general to the particular: machine and type mean nothing in a file that could not be read. An
// empty result is what lets check_library go on to the other checks.
Findings check_file_kind(const Library &lib)
{
    if (lib.unreadable) {
        const std::string &why = *lib.unreadable;
        std::string fix = "put the built shared library (.so) there";
        // The fix is picked by words in the reader's message, so this depends on that wording: a
        // message without "cut short", "empty" or "cannot open" gets the general advice.
        if (why.find("cut short") != std::string::npos || why.find("empty") != std::string::npos)
            fix = "the copy is incomplete: copy the library again and compare checksums";
        else if (why.find("cannot open") != std::string::npos)
            fix = "make the file readable by the user that runs the host";
        return {finding(lib, Severity::error, "file", "cannot be loaded: " + why, why, fix)};
    }
    if (lib.elf_class != ELFCLASS32) {
        const std::string value = lib.elf_class == ELFCLASS64 ? "ELFCLASS64" : "ELF class " + std::to_string(lib.elf_class);
        return {finding(lib, Severity::error, "file",
                        "it is not a 32-bit ELF file (" + value + "): the device's loader refuses it (\"wrong ELF class\")",
                        value, soft_float_fix)};
    }
    if (lib.data != ELFDATA2LSB)
        return {finding(lib, Severity::error, "file", "it is big-endian; the device is little-endian", "big-endian",
                        soft_float_fix)};
    if (lib.machine != EM_ARM)
        return {finding(lib, Severity::error, "file",
                        "it is built for " + machine_name(lib.machine) +
                            ", not ARM: the device's loader passes over it and says \"cannot open shared object "
                            "file: No such file or directory\"",
                        machine_name(lib.machine), soft_float_fix)};
    // Comes last, so what arrives here is a 32-bit little-endian ARM file of the wrong kind, such
    // as an executable or an object file.
    if (lib.type != ET_DYN)
        return {finding(lib, Severity::error, "file",
                        std::string("it is ") + (lib.type == ET_EXEC ? "an executable" : lib.type == ET_REL ? "an object file" : "no shared object") +
                            ", not a shared library",
                        "type " + std::to_string(lib.type), "link it with -shared (a Rust cdylib)")};
    return {};
}

// Judges the ELF header's flags alone. The three tests are independent, so one file can draw
// several findings.
Findings check_abi(const Library &lib)
{
    Findings out;
    // The top byte of e_flags is the EABI version: 0x05000400 gives 5, which passes, while its
    // 0x400 bit still draws the hard-float error below.
    const uint32_t eabi = lib.flags >> 24;
    if (eabi != 5)
        out.push_back(finding(lib, Severity::error, "abi",
                              "it is built for ARM EABI version " + std::to_string(eabi) + ", the device runs EABI 5",
                              "EABI " + std::to_string(eabi), soft_float_fix));
    if (lib.flags & arm_float_hard)
        out.push_back(finding(lib, Severity::error, "abi",
                              "it is built for the hard-float ABI (e_flags 0x400): the device's loader passes over it and "
                              "says \"cannot open shared object file: No such file or directory\"",
                              "hard-float", soft_float_fix));
    if (lib.flags & arm_be8)
        out.push_back(finding(lib, Severity::error, "abi", "it holds big-endian (BE8) code", "BE8", soft_float_fix));
    return out;
}

// Judges what the build attributes declare, not the instructions themselves. Where they cannot be
// read the result is a warning, since the library may still be fine; a declared feature the device
// lacks is an error. The findings add up, so one build can be told of its architecture, FPU and
// NEON together.
Findings check_architecture(const Library &lib)
{
    const char *const arch_fix = "build it for ARMv5TE: the Rust target armv5te-unknown-linux-gnueabi, or -march=armv5te";
    if (!lib.arm_attributes)
        return {finding(lib, Severity::warning, "architecture",
                        "it has no ARM build attributes, so its architecture cannot be told", "",
                        "make sure it was built for ARMv5TE, soft-float")};
    const ArmAttributes a = parse_arm_attributes(*lib.arm_attributes, lib.data == ELFDATA2LSB);
    Findings out;
    // Without an aeabi part the values below are still their defaults of 0, which would pass each
    // test as if the library had been found fit, so the check ends with a warning instead.
    if (!a.has_aeabi) {
        out.push_back(finding(lib, Severity::warning, "architecture",
                              "its ARM build attributes have no aeabi part, so its architecture cannot be told" +
                                  (a.malformed ? " (" + *a.malformed + ")" : std::string()),
                              "", "make sure it was built for ARMv5TE, soft-float"));
        return out;
    }
    // Carries on afterwards: the tags read before the damage are still worth judging, and those
    // not reached stay 0 and draw nothing.
    if (a.malformed)
        out.push_back(finding(lib, Severity::warning, "architecture",
                              "its ARM build attributes are malformed (" + *a.malformed + "); read as far as they go",
                              *a.malformed, "rebuild it with the ARM toolchain"));
    const std::string arch = cpu_arch_name(a.cpu_arch);
    // The device's v5TE is value 4, so 4 and below pass silently. 5 must be tested before the
    // general case, or v5TEJ would be reported as an error along with 6 and up.
    if (a.cpu_arch == 5)
        out.push_back(finding(lib, Severity::warning, "architecture",
                              "it is built for ARM v5TEJ (Tag_CPU_arch): fine on the device unless it relies on Jazelle",
                              arch, arch_fix));
    else if (a.cpu_arch > 4)
        out.push_back(finding(lib, Severity::error, "architecture",
                              "it is built for ARM " + arch +
                                  " (Tag_CPU_arch), the device is ARMv5TE: its first newer instruction kills the "
                                  "host with SIGILL (Illegal instruction)",
                              arch, arch_fix));
    if (a.thumb_isa == 2)
        out.push_back(finding(lib, Severity::error, "architecture",
                              "it is built to use Thumb-2 code (Tag_THUMB_ISA_use), which ARMv5TE cannot run: SIGILL", "Thumb-2",
                              arch_fix));
    // Filed under "abi" because the trouble is how calls pass their arguments: code built this way
    // and soft-float code look for the same argument in different registers.
    if (a.vfp_args == 1)
        out.push_back(finding(lib, Severity::error, "abi",
                              "it passes floating-point arguments in VFP registers (Tag_ABI_VFP_args): a hard-float build",
                              "hard-float", soft_float_fix));
    // Separate from the argument test above, as a softfp build passes arguments in core registers
    // and yet holds VFP instructions.
    if (a.fp_arch > 0)
        out.push_back(finding(lib, Severity::error, "architecture",
                              "it uses " + fp_arch_name(a.fp_arch) +
                                  " floating-point instructions (Tag_FP_arch), and the device has no FPU: SIGILL "
                                  "at the first",
                              fp_arch_name(a.fp_arch), "build it with -mfloat-abi=soft, not softfp, and no -mfpu"));
    if (a.simd_arch > 0)
        out.push_back(finding(lib, Severity::error, "architecture",
                              "it uses NEON instructions (Tag_Advanced_SIMD_arch), and the device has none: SIGILL",
                              "NEON", "build it without NEON: no -mfpu=neon"));
    return out;
}

// The first defined rust_load in the dynamic symbols decides, and the tests on it run from certain
// failure down to mere doubt. An undefined rust_load is an import and is skipped. Without any
// definition, the errors at the end tell a mangled Rust name from an entry that is missing
// altogether.
Findings check_entry(const Library &lib)
{
    const std::string no_mangle = "#[no_mangle] pub extern \"C\" fn rust_load()";
    for (const Symbol &s : lib.dynamic_symbols) {
        if (s.name != "rust_load" || !s.defined)
            continue;
        if (s.type == STT_OBJECT || s.type == STT_TLS || s.type == STT_COMMON)
            return {finding(lib, Severity::error, "entry",
                            "rust_load is data (" + std::string(s.type == STT_TLS ? "TLS" : "OBJECT") +
                                "), not a function: the launcher would call into it and crash the host",
                            "rust_load", "make rust_load a function: " + no_mangle)};
        if (s.visibility == STV_HIDDEN || s.visibility == STV_INTERNAL || s.bind == STB_LOCAL)
            return {finding(lib, Severity::error, "entry", "rust_load is not exported (hidden or local)", "rust_load",
                            "export it: " + no_mangle + ", or in C++ extern \"C\" with default visibility")};
        if (s.null_address)
            return {finding(lib, Severity::error, "entry",
                            "rust_load resolves to a null address: the launcher does not call it", "rust_load",
                            "define the function rust_load")};
        // Data types were turned away above, so what is left here is typically a symbol without a
        // type, as assembly code may leave it. It can still be called, hence only a warning.
        if (s.type != STT_FUNC && s.type != STT_GNU_IFUNC)
            return {finding(lib, Severity::warning, "entry",
                            "rust_load has no function type; the launcher calls it as a function", "rust_load",
                            "declare it as a function")};
        return {};
    }
    // Tells an entry that was written but lost its plain name from one never written, since the
    // fix differs: one attribute instead of a new function.
    if (!lib.local_names_with_rust_load.empty())
        return {finding(lib, Severity::error, "entry",
                        "it exports no rust_load, only the mangled Rust name " + lib.local_names_with_rust_load.front() +
                            ": the launcher says \"undefined symbol: rust_load\"",
                        lib.local_names_with_rust_load.front(), "add #[no_mangle]: " + no_mangle)};
    return {finding(lib, Severity::error, "entry",
                    "it exports no function rust_load: the launcher says \"undefined symbol: rust_load\"", "rust_load",
                    "define the entry: in Rust rustload_app::main!(run) (rustload new writes a crate with it) or " +
                        no_mangle + ", or extern \"C\" void rust_load() in C and C++")};
}

namespace {

// What a library can leave in the host that points into its code: the imports that show
// it, what it does, and what becomes of it once the launcher closes the library.
struct LeftBehind {
    // The name the finding is filed under.
    const char *check;
    // Any one of these imports is enough to raise the warning.
    std::vector<const char *> imports;
    // Opens the message, just before the list of imports.
    const char *does;
    // Ends the message, after "the launcher closes it when rust_load returns, and ", so it must
    // read on from there.
    const char *then;
};
// left_behind_without_nodelete walks this table, so another kind of leftover needs only a row
// here.
const LeftBehind left_behind[] = {
    {"threads", {"pthread_create"}, "it can start threads",
     "a thread still running then runs unmapped code and crashes the host"},
    {"signal-handlers", {"sigaction", "signal", "__sysv_signal", "bsd_signal"}, "it can install signal handlers",
     "a handler left installed then runs unmapped code when its signal comes, and crashes the host"},
    {"exit-handlers", {"atexit", "__cxa_atexit", "on_exit"}, "it can register exit handlers",
     "its handlers then run at that close rather than at the host's exit, or, registered without the library's "
     "handle, run unmapped code at the host's exit"},
};

// One warning for each kind of thing the library can leave behind, in a library the
// launcher's close unmaps.
Findings left_behind_without_nodelete(const Library &lib)
{
    Findings out;
    for (const LeftBehind &kind : left_behind) {
        // The matching imports in symbol order, each name once, as a name can stand in the table
        // more than once under different versions. A library importing sigaction and then signal
        // gets a single warning that lists both and has sigaction as its value.
        std::vector<std::string> imported;
        for (const Symbol &s : lib.dynamic_symbols)
            if (!s.defined && std::find_if(kind.imports.begin(), kind.imports.end(),
                                           [&](const char *name) { return s.name == name; }) != kind.imports.end() &&
                std::find(imported.begin(), imported.end(), s.name) == imported.end())
                imported.push_back(s.name);
        if (imported.empty())
            continue;
        Finding f = finding(lib, Severity::warning, kind.check,
                            std::string(kind.does) + " (imports " + join(imported, ", ") +
                                ") and is not marked NODELETE: the launcher closes it when rust_load returns, and " +
                                kind.then,
                            imported.front(),
                            "link it with -Wl,-z,nodelete (rustload build does, for Rust; or -C link-arg=-Wl,-z,nodelete), "
                            "or, in Rust, start it with the kit: rustload_app::main!(run)");
        f.symbols = imported;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

Findings check_load_warnings(const Library &lib, const Device &device)
{
    Findings out;
    if (lib.textrel)
        out.push_back(finding(lib, Severity::warning, "text-relocations",
                              "it has text relocations: the loader must make its code writable to open it", "TEXTREL",
                              "compile all of its code with -fPIC"));
    if (lib.executable_stack) {
        // Refusal is certain only when the device's glibc is known: with 2.28, or with none given,
        // this stays a warning, and from 2.41 on it is an error.
        const bool refused = device.glibc && compare_versions(*device.glibc, {2, 41}) >= 0;
        out.push_back(finding(lib, refused ? Severity::error : Severity::warning, "executable-stack",
                              std::string(lib.has_gnu_stack ? "it asks for an executable stack (PT_GNU_STACK)"
                                                            : "it has no PT_GNU_STACK header, so it gets an executable stack") +
                                  ": glibc 2.41 and later refuse to open it" +
                                  (refused ? ", and the device's glibc is " + version_text(*device.glibc) : ""),
                              "executable stack", "link it with -Wl,-z,noexecstack"));
    }
    if (lib.dt_flags & DF_STATIC_TLS)
        out.push_back(finding(lib, Severity::warning, "static-tls",
                              "it uses initial-exec TLS (DF_STATIC_TLS): opened late, as the launcher may open it, it "
                              "can fail with \"cannot allocate memory in static TLS block\"",
                              "DF_STATIC_TLS", "compile it with -fPIC and without -ftls-model=initial-exec"));
    // An application on the kit opens itself with RTLD_NODELETE as it starts, and says so.
    const bool stays_loaded = std::any_of(lib.dynamic_symbols.begin(), lib.dynamic_symbols.end(), [](const Symbol &s) {
        // Only the name and its being defined count; the symbol's value is not read. thread_exit.c
        // defines it too, so a library that links that archive's code in is also taken as staying
        // loaded.
        return s.defined && s.name == "rustload_app_stays_loaded";
    });
    // Either sign is enough. A library that stays mapped after the launcher's close keeps the code
    // its threads and handlers run, so the leftovers are no danger to report.
    if (!(lib.dt_flags_1 & DF_1_NODELETE) && !stays_loaded)
        for (Finding &f : left_behind_without_nodelete(lib))
            out.push_back(std::move(f));
    return out;
}

// Why the loader's search would pass this file over and try the next folder, or "" when it would
// take it. Unlike check_file_kind it turns away hard-float files and does not look at the ELF
// type, so the two cannot stand in for each other.
std::string unusable_reason(const Library &lib)
{
    if (lib.unreadable)
        return *lib.unreadable;
    if (lib.elf_class != ELFCLASS32)
        return lib.elf_class == ELFCLASS64 ? "wrong ELF class: ELFCLASS64" : "wrong ELF class";
    if (lib.data != ELFDATA2LSB)
        return "big-endian";
    if (lib.machine != EM_ARM)
        return "built for " + machine_name(lib.machine);
    if (lib.flags & arm_float_hard)
        return "hard-float";
    return "";
}

// Works out breadth first what opening root would load, and from where. Names that cannot be found
// become dependency findings and leave their object in missing_needed. The set points at root and
// at the cache's libraries, so both must outlive it.
LoadSet resolve_load_set(const Library &root, const Device &device, LibraryCache &cache, Findings &findings)
{
    LoadSet set;
    set.objects.push_back({&root, -1, true});
    // The names already answered, mapped to their index in the set: the names asked for and the
    // sonames of what was found. Entering the root's soname lets a library that needs the root
    // back find index 0 without a search.
    std::map<std::string, int> by_name;
    if (!root.soname.empty())
        by_name[root.soname] = 0;

    // objects grows while this runs, and the loop ends when the last one added has nothing new to
    // bring. It goes by index because push_back may move the elements; lib refers to the Library
    // itself, which does not move.
    for (size_t i = 0; i < set.objects.size(); ++i) {
        const Library &lib = *set.objects[i].library;
        // Run paths: the object's own RUNPATH, or else the RPATHs of it and of those that loaded it.
        std::vector<std::pair<std::string, const Library *>> run_paths;
        // A RUNPATH serves only its own object and switches RPATHs off for it. Without one, the
        // walk goes up needed_by: if the root has RPATH /a and needs B with RPATH /b, which needs
        // C, then C's libraries are sought in /b and then /a.
        if (!lib.runpath.empty()) {
            for (const std::string &p : lib.runpath)
                run_paths.emplace_back(p, &lib);
        } else {
            for (int at = static_cast<int>(i); at >= 0; at = set.objects[at].needed_by) {
                const Library &owner = *set.objects[at].library;
                // An object with a RUNPATH has its RPATH ignored, so it lends none to those it
                // loaded, but the walk continues past it to its own loader.
                if (at != static_cast<int>(i) && !owner.runpath.empty())
                    continue;
                for (const std::string &p : owner.rpath)
                    run_paths.emplace_back(p, &owner);
            }
        }
        std::vector<std::pair<std::string, bool>> dirs;  // folder, and whether it is the application's
        for (const auto &[entry, owner] : run_paths) {
            bool expanded = false;
            // $ORIGIN stands for the folder of the file that holds the entry, which may be a
            // loader further up and not the object being resolved; that is why each entry carries
            // its owner.
            const std::string dir = expand_origin(entry, dirname(owner->path), expanded);
            // An expanded entry starts from the path the owner was read from, which is already one
            // on this machine. Others are the device's paths and must be mapped by on_host, or
            // they would be looked up in this machine's own folders.
            dirs.emplace_back(expanded ? dir : device.on_host(dir), true);
        }
        // Searched after the run paths, so a copy shipped with the application wins over the
        // device's. What is found here is marked as the device's own and is not judged itself.
        for (const std::string &dir : device.library_dirs())
            dirs.emplace_back(dir, false);

        for (const std::string &name : lib.needed) {
            // A name once answered is not sought again, even when this object's run paths would
            // lead to another copy: the first object to ask decides for all. This also ends
            // circles of libraries that need each other.
            if (auto it = by_name.find(name); it != by_name.end()) {
                set.resolved[{static_cast<int>(i), name}] = it->second;
                continue;
            }
            std::vector<std::string> tried, passed_over;
            const Library *found = nullptr;
            bool application = true;
            // Tries one path and returns true when the search is over. A file that exists but
            // cannot be used is noted and the search goes on, so a wrong copy in an early folder
            // does not hide a good one later.
            auto consider = [&](const std::string &path, bool own) {
                tried.push_back(path);
                if (!exists(path))
                    return false;
                const Library &candidate = cache.get(path);
                if (std::string why = unusable_reason(candidate); !why.empty()) {
                    passed_over.push_back(path + " (" + why + ")");
                    return false;
                }
                found = &candidate;
                application = own;
                return true;
            };
            // A name with a slash is itself a path, so no folder is searched, and what it names
            // counts as the application's.
            if (name.find('/') != std::string::npos)
                consider(device.on_host(name), true);
            else
                for (const auto &[dir, own] : dirs)
                    if (consider(path_in(dir, name), own))
                        break;
            if (!found) {
                Finding f = finding(lib, Severity::error, "dependency",
                                    "it needs " + name + ", which the device does not have: the open fails with \"" +
                                        name + ": cannot open shared object file: No such file or directory\"; tried " +
                                        join(tried, ", ") +
                                        (passed_over.empty() ? "" : "; passed over " + join(passed_over, ", ")),
                                    name,
                                    "install " + name + " on the device, or ship it beside the application and link "
                                    "with -Wl,-rpath,'$ORIGIN'");
                f.tried = tried;
                findings.push_back(std::move(f));
                // Lets check_symbols leave this object out. Otherwise each function it takes from
                // the missing library would be reported as undefined too, on top of the one real
                // cause.
                set.missing_needed.insert(static_cast<int>(i));
                continue;
            }
            // The same file under another name is loaded once.
            auto same = std::find_if(set.objects.begin(), set.objects.end(),
                                     [found](const LoadedObject &o) { return o.library == found; });
            if (same != set.objects.end()) {
                // Remembers the new name for the object already in the set, so later requests for
                // it take the short way above. The comparison works on addresses because the cache
                // gives one Library for each path.
                by_name[name] = static_cast<int>(same - set.objects.begin());
                set.resolved[{static_cast<int>(i), name}] = by_name[name];
                continue;
            }
            if (set.objects.size() >= load_set_cap)
                break;
            const int index = static_cast<int>(set.objects.size());
            // Recording the object that asked, here i, builds the chain the RPATH walk climbs.
            set.objects.push_back({found, static_cast<int>(i), application});
            by_name[name] = index;
            // If libfoo.so was asked for and its soname is libfoo.so.1, both names now lead to
            // this index. emplace keeps an existing entry, so a soname already claimed stays with
            // the earlier object.
            if (!found->soname.empty())
                by_name.emplace(found->soname, index);
            set.resolved[{static_cast<int>(i), name}] = index;
        }
    }
    return set;
}

// Holds each version an application library needs against the library that answers for that file.
// For glibc the numbers can be compared with the device's release; for others, or when the release
// is unknown, the definitions in the file found decide.
Findings check_versions(const LoadSet &set, const Device &device)
{
    Findings out;
    for (size_t i = 0; i < set.objects.size(); ++i) {
        if (!set.objects[i].application)
            continue;
        const Library &lib = *set.objects[i].library;
        for (const std::string &file : lib.needs_order) {
            auto dep_at = set.resolved.find({static_cast<int>(i), file});
            if (dep_at == set.resolved.end())
                continue;  // not found: reported already
            const Library &dep = *set.objects[dep_at->second].library;
            // Only a warning, as the loader complains about such a library but goes on. There is
            // nothing to compare the needs with, so the rest is skipped.
            if (!dep.has_version_definitions) {
                out.push_back(finding(lib, Severity::warning, "version",
                                      "the " + file + " found (" + dep.path + ") has no version information: the loader "
                                      "says \"no version information available (required by " + lib.path + ")\"",
                                      file, "build against the device's " + file));
                continue;
            }
            std::set<std::string> defined;
            for (const auto &[index, name] : dep.version_definitions)
                defined.insert(name);
            const bool glibc = is_glibc_library(file) || is_glibc_library(dep.soname);
            for (const VersionNeed &need : lib.version_needs.at(file)) {
                const auto number = parse_version(need.name, "GLIBC_");
                // True only when the library is one of glibc's, the name parses as a GLIBC_ number
                // and the device's glibc is known. The lines below dereference number and
                // device.glibc on the strength of it.
                const bool by_glibc_version = glibc && number && device.glibc;
                bool met = defined.count(need.name) > 0;
                // With glibc 2.19 stated and a 2.31 copy at hand, GLIBC_2.28 is defined in the
                // copy, yet the need is unmet because 2.28 is newer than 2.19.
                if (by_glibc_version && device.glibc_stated)
                    met = compare_versions(*number, *device.glibc) <= 0;  // the stated device, not the copy read
                if (met)
                    continue;
                // The imports bound to this version, matched by its index in the library's version
                // table. They tell the maintainer which calls to avoid; the set sorts them and
                // drops repeats.
                std::set<std::string> users;
                for (const Symbol &s : lib.dynamic_symbols)
                    if (!s.defined && s.version == need.index && !s.name.empty())
                        users.insert(s.name);
                const std::vector<std::string> symbols(users.begin(), users.end());
                const std::string outcome =
                    need.weak ? "the need is weak, and the open goes on without it"
                              : "the open fails with \"version `" + need.name + "' not found (required by " +
                                    lib.path + ")\"";
                std::string message, fix;
                if (by_glibc_version) {
                    message = "it needs " + need.name + " of " + file + ", and the device's glibc is " +
                              version_text(*device.glibc) + ": " + outcome;
                    fix = link_for_glibc(device) + ", or use a device with glibc " + version_text(*number) +
                          " or later";
                } else {
                    message = "it needs version " + need.name + " of " + file + ", which the one found (" + dep.path +
                              ") does not define (it defines " +
                              join(std::vector<std::string>(defined.begin(), defined.end()), ", ") +
                              "): " + outcome;
                    fix = "build it against the device's " + file;
                }
                if (!symbols.empty())
                    message += "; needed by " + std::to_string(symbols.size()) + " symbol" +
                               (symbols.size() == 1 ? "" : "s") + ": " + join(symbols, ", ");
                Finding f = finding(lib, need.weak ? Severity::warning : Severity::error, "version", message,
                                    need.name, fix);
                f.symbols = symbols;
                out.push_back(std::move(f));
            }
        }
    }
    return out;
}

// Before glibc 2.34 threads, dynamic loading and more lived in libraries of their own, and
// before 2.17 the clocks in librt.so.1. The toolchain's glibc defines the old versions in
// libc.so.6 (pthread_create@GLIBC_2.4), so a library linked plainly against it may bind
// one there and need no libpthread.so.0: every version check passes, and on a device of
// that glibc the function is found nowhere.
Findings check_glibc_homes(const LoadSet &set, const Device &device)
{
    Findings out;
    if (!device.glibc)
        return out;
    // Both are static, so the history is read once, at the first call with a known glibc, and a
    // failure is remembered as well. error must be declared first, as the reading writes to it.
    static std::string error;
    static const GlibcHistory history =
        GlibcHistory::read(toolchain_sysroot() + "/lib", "/usr/share/man", error);
    // Without a readable history there is nothing to compare, so the check stays silent. It does
    // so too when the device is at least as new as the toolchain, since only functions that moved
    // after the device's release matter.
    if (!error.empty() || !(*device.glibc < history.newest()))
        return out;
    // Needed names are included even if their library was not found: a missing libpthread.so.0 is
    // already a dependency finding and should not be reported here again.
    std::set<std::string> in_load_set;
    for (const LoadedObject &o : set.objects) {
        in_load_set.insert(o.library->soname);
        in_load_set.insert(o.library->needed.begin(), o.library->needed.end());
    }
    for (const LoadedObject &o : set.objects) {
        if (!o.application)
            continue;
        const Library &lib = *o.library;
        // A symbol carries only a version index; this turns it back into the file and version it
        // was linked from, for glibc's libraries alone.
        std::map<int, std::pair<std::string, std::string>> needs;  // index -> (file, version)
        for (const auto &[file, list] : lib.version_needs)
            if (is_glibc_library(file))
                for (const VersionNeed &need : list)
                    needs[need.index] = {file, need.name};
        std::map<std::string, std::vector<const Symbol *>> missing;  // holder -> symbols
        std::map<std::string, std::string> taken_from;
        for (const Symbol &s : lib.dynamic_symbols) {
            const auto need = needs.find(s.version);
            // Weak references are let through, as an unresolved one becomes null instead of
            // failing.
            if (s.defined || need == needs.end() || s.bind == STB_WEAK)
                continue;
            const auto number = parse_version(need->second.second, "GLIBC_");
            if (!number || *device.glibc < *number)
                continue;  // a version the device lacks: the version check says so
            const auto holder = history.library_at(s.name, need->second.second, *device.glibc, need->second.first);
            if (holder && *holder != need->second.first && !in_load_set.count(*holder)) {
                missing[*holder].push_back(&s);
                taken_from[*holder] = need->second.first;
            }
        }
        for (const auto &[holder, symbols] : missing) {
            std::vector<std::string> names;
            // One symbol bound at load is enough to make the open fail, so it decides the wording
            // for the group; if all are lazy, the host lives until the first call.
            bool at_load = false;
            for (const Symbol *s : symbols) {
                names.push_back(s->name);
                at_load = at_load || s->at_load;
            }
            const Symbol &first = *symbols.front();
            // The entry exists, because a symbol is collected above only after its version was
            // found in needs.
            const std::string version = needs[first.version].second;
            const std::string undefined = lib.path + ": undefined symbol: " + first.name + ", version " + version;
            Finding f = finding(lib, Severity::error, "glibc-home",
                                "it takes " + join(names, ", ") + " (" + version + ") from " + taken_from[holder] +
                                    ", but at glibc " + version_text(*device.glibc) + " " + holder +
                                    (names.size() == 1 ? " held it" : " held them") + ", and nothing it loads needs " + holder +
                                    (names.size() == 1 ? ": on the device it is found nowhere, " : ": on the device they are found nowhere, ") +
                                    (at_load ? "and the open fails with \"" + undefined + "\""
                                             : "and the host dies at the first call with \"symbol lookup error: " +
                                                   undefined + "\""),
                                holder, link_for_glibc(device) + ", which needs " + holder);
            f.symbols = names;
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Looks for imports that no object of the set exports. It goes by name alone and leaves versions
// to check_versions. The device's libraries count as providers, but their own imports are not
// judged.
Findings check_symbols(const LoadSet &set)
{
    std::unordered_set<std::string> defined;
    for (const LoadedObject &o : set.objects)
        for (const Symbol &s : o.library->dynamic_symbols)
            if (is_exported_definition(s))
                defined.insert(s.name);
    Findings out;
    for (size_t i = 0; i < set.objects.size(); ++i) {
        // Where a needed library is missing the open fails there, and its symbols are unknown.
        if (!set.objects[i].application || set.missing_needed.count(static_cast<int>(i)))
            continue;
        const Library &lib = *set.objects[i].library;
        // Either flag makes the loader bind functions at open, which turns failures that would
        // wait for the first call into a failed open.
        const bool bind_now = (lib.dt_flags & DF_BIND_NOW) || (lib.dt_flags_1 & DF_1_NOW);
        std::set<std::string> at_open, at_call;
        for (const Symbol &s : lib.dynamic_symbols) {
            // Only strong references count, as a weak one may stay unresolved.
            if (s.defined || s.bind != STB_GLOBAL || s.name.empty() || defined.count(s.name))
                continue;
            // Two outcomes, two findings: names bound at open stop the load, while lazy ones let
            // it succeed and end the host later. A symbol that is neither at_load nor lazy draws
            // nothing.
            if (s.at_load || (s.lazy && bind_now))
                at_open.insert(s.name);
            else if (s.lazy)
                at_call.insert(s.name);
        }
        const std::string fix = "define them or link the library that does, and link with -Wl,-z,defs to catch "
                                "this when building";
        // The set is sorted, so the name quoted in the loader's message is the alphabetically
        // first; on the device another of them may be named.
        if (!at_open.empty()) {
            const std::vector<std::string> names(at_open.begin(), at_open.end());
            Finding f = finding(lib, Severity::error, "symbol",
                                "no library of the load set defines " + join(names, ", ") +
                                    ", bound when it is opened: the open fails with \"undefined symbol: " +
                                    names.front() + "\"",
                                names.front(), fix);
            f.symbols = names;
            out.push_back(std::move(f));
        }
        if (!at_call.empty()) {
            const std::vector<std::string> names(at_call.begin(), at_call.end());
            Finding f = finding(lib, Severity::error, "symbol",
                                "no library of the load set defines the function" +
                                    std::string(names.size() == 1 ? " " : "s ") + join(names, ", ") +
                                    ", bound lazily: the open succeeds, and its first call ends the host with "
                                    "\"symbol lookup error: " + lib.path + ": undefined symbol: " + names.front() + "\"",
                                names.front(), fix);
            f.symbols = names;
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Runs the checks in dependency order and returns the findings in that order. A root the loader
// cannot take ends it early, since following its needs would only add noise; its entry is still
// checked if the file could be read as a shared object.
Findings check_library(const std::string &path, const Device &device, LibraryCache &cache)
{
    const Library &root = cache.get(path);
    Findings out = check_file_kind(root);
    if (!out.empty()) {
        // Another machine or class: its entry is the one other thing a rebuild keeps.
        if (!root.unreadable && root.type == ET_DYN)
            for (Finding &f : check_entry(root))
                out.push_back(std::move(f));
        return out;
    }
    auto add = [&out](Findings more) { out.insert(out.end(), more.begin(), more.end()); };
    add(check_flavour(root));
    add(check_entry(root));
    add(check_load_warnings(root, device));
    // Adds its dependency findings straight to out, so they stand between the root's own and those
    // of the libraries it loads.
    const LoadSet set = resolve_load_set(root, device, cache, out);
    // The libraries shipped with the application are judged as it is; the device's own
    // are what they are (their attributes say what they may hold, not what they run).
    for (size_t i = 1; i < set.objects.size(); ++i) {
        // No check_entry for these: only the root has to export rust_load.
        if (!set.objects[i].application)
            continue;
        const Library &lib = *set.objects[i].library;
        add(check_file_kind(lib));
        add(check_flavour(lib));
        add(check_load_warnings(lib, device));
    }
    // These need the whole set, so they come after it is resolved and cover the root as well as
    // the shipped libraries.
    add(check_versions(set, device));
    add(check_glibc_homes(set, device));
    add(check_symbols(set));
    note_under_flavour(out);
    // check_file_kind already passed, so the root is readable, 32-bit, little-endian and ARM; the
    // one reason left for unusable_reason to give is the hard-float flag. Both flavour steps work
    // on the finished list, so they must stay after the last add.
    if (!unusable_reason(root).empty())
        needs_under_flavour(out, root.path);
    return out;
}

}  // namespace check
