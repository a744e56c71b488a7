#include "flavour.h"

#include <algorithm>
#include <vector>

#include "arm_attributes.h"

namespace check {
namespace {

constexpr uint32_t arm_float_hard = 0x400;  // EF_ARM_ABI_FLOAT_HARD
constexpr uint32_t arm_be8 = 0x00800000;    // EF_ARM_BE8
const char *const hard_float_loader = "ld-linux-armhf.so.3";

const char *const device_flavour = "ARMv5TE, soft-float, no FPU";
const char *const flavour_fix =
    "build it for the device: the Rust target armv5te-unknown-linux-gnueabi, or arm-linux-gnueabi-gcc (or g++) "
    "with -march=armv5te -mfloat-abi=soft and no -mfpu";

std::optional<ArmAttributes> attributes_of(const Library &lib)
{
    if (!lib.arm_attributes)
        return std::nullopt;
    ArmAttributes a = parse_arm_attributes(*lib.arm_attributes, lib.data == ELFDATA2LSB);
    if (!a.has_aeabi)
        return std::nullopt;
    return a;
}

bool is_hard_float(const Library &lib, const std::optional<ArmAttributes> &a)
{
    return (lib.flags & arm_float_hard) || (a && a->vfp_args == 1);
}

// Code for several CPUs picks, at run time, what the core can run, after reading the CPU's
// features: with getauxval(AT_HWCAP), or from /proc/cpuinfo or /proc/self/auxv. Its NEON
// parts are then often hand-written and tagged alone, in a library whose compiled code is
// for ARMv5TE or ARMv6 (Debian's armel codecs and ciphers are so built). What it shows of
// that, for the message; empty when it shows none.
std::vector<std::string> signs_of_picking_by_cpu(const Library &lib, const std::optional<ArmAttributes> &a)
{
    std::vector<std::string> signs;
    if (std::any_of(lib.dynamic_symbols.begin(), lib.dynamic_symbols.end(),
                    [](const Symbol &s) { return !s.defined && s.name == "getauxval"; }))
        signs.push_back("it imports getauxval");
    for (const std::string &file : lib.cpu_feature_files)
        signs.push_back("it names " + file);
    const bool v5te_or_v6 = a && a->cpu_arch >= 4 && a->cpu_arch <= 9;  // v5TE, v5TEJ, v6, v6KZ, v6T2, v6K
    if (v5te_or_v6 && a->simd_arch > 0)
        signs.push_back("its code is built for ARM" + cpu_arch_name(a->cpu_arch) +
                        " and its NEON instructions come from hand-written parts");
    return signs;
}

}  // namespace

std::string flavour_name(const Library &lib)
{
    const std::optional<ArmAttributes> a = attributes_of(lib);
    // Tag_CPU_arch 0 is also what an omitted tag reads as: no architecture told.
    const std::string arch = a && a->cpu_arch > 0 ? "ARM" + cpu_arch_name(a->cpu_arch) : "";
    std::string name;
    if (is_hard_float(lib, a))
        name = arch.empty() ? "armhf (hard-float)" : "armhf (" + arch + ", hard-float)";
    else if (a && (a->fp_arch > 0 || a->simd_arch > 0))
        name = (arch.empty() ? "ARM" : arch) + " softfp (soft-float calls, FPU instructions)";
    else
        name = (arch.empty() ? "ARM" : arch) + " soft-float";
    if (a && a->thumb_isa == 2 && a->cpu_arch > 0 && a->cpu_arch <= 5)  // up to v5TEJ, Thumb-2 is not implied
        name += " with Thumb-2";
    if (const uint32_t eabi = lib.flags >> 24; eabi != 5)
        name += ", EABI " + std::to_string(eabi);
    if (lib.flags & arm_be8)
        name += ", big-endian code (BE8)";
    return name;
}

Findings check_flavour(const Library &lib)
{
    Findings details = check_abi(lib);
    for (Finding &f : check_architecture(lib))
        details.push_back(std::move(f));

    Findings out;
    std::vector<Finding> notes;
    bool runs_into_sigill = false;  // a newer architecture or an FPU, rather than the ABI alone
    for (Finding &f : details) {
        if (f.severity != Severity::error) {
            out.push_back(std::move(f));
            continue;
        }
        runs_into_sigill = runs_into_sigill || f.check == "architecture";
        f.severity = Severity::note;
        f.fix.clear();  // the leading error's fix covers them all
        notes.push_back(std::move(f));
    }
    if (notes.empty())
        return out;

    const std::string name = flavour_name(lib);
    std::string outcome = "the device cannot run it";
    if (is_hard_float(lib, attributes_of(lib)))
        outcome = "the device's loader passes over it and says \"cannot open shared object file: No such file or "
                  "directory\"";
    else if (runs_into_sigill)
        outcome = "it loads, then the host dies of SIGILL (Illegal instruction) at its first instruction the device lacks";
    Finding lead{lib.path, Severity::error, "flavour",
                 "it is built for " + name + ", not for the device (" + device_flavour + "): " + outcome,
                 name, {}, {}, flavour_fix, {}};
    // Its newer instructions may be only in code it picks when the CPU has them (ring's
    // assembly is tagged ARMv7 and NEON): the file alone cannot tell, a run can.
    const std::vector<std::string> signs = signs_of_picking_by_cpu(lib, attributes_of(lib));
    if (runs_into_sigill && !is_hard_float(lib, attributes_of(lib)) && !signs.empty()) {
        std::string evidence;
        for (const std::string &sign : signs)
            evidence += (evidence.empty() ? "" : "; ") + sign;
        lead.severity = Severity::warning;
        lead.message = "it is built for " + name + ", not for the device (" + device_flavour +
                       "), but it reads the CPU's features at run time (" + evidence +
                       "), as libraries with code for several CPUs do (ring, for one), and may pick code the device "
                       "can run: if it does not, the host dies of SIGILL (Illegal instruction)";
        lead.fix = "start it on the emulated ARMv5TE core, which has no FPU: rustload try FILE must say that 3 of 3 "
                   "ways ran it";
    }
    lead.notes = std::move(notes);
    out.insert(out.begin(), std::move(lead));
    return out;
}

void note_under_flavour(Findings &findings)
{
    for (auto f = findings.begin(); f != findings.end();) {
        auto lead = std::find_if(findings.begin(), findings.end(), [&](const Finding &l) {
            return l.check == "flavour" && l.file == f->file;
        });
        if (f->check != "dependency" || f->value != hard_float_loader || lead == findings.end()) {
            ++f;
            continue;
        }
        Finding note = std::move(*f);
        note.severity = Severity::note;
        note.fix.clear();
        lead->notes.push_back(std::move(note));
        f = findings.erase(f);
    }
}

void needs_under_flavour(Findings &findings, const std::string &file)
{
    auto lead = std::find_if(findings.begin(), findings.end(),
                             [&](const Finding &f) { return f.check == "flavour" && f.file == file; });
    if (lead == findings.end())
        return;
    const std::vector<std::string> about_needs{"dependency", "version", "glibc-home", "symbol"};
    std::string needs;
    std::vector<std::string> symbols;
    Findings kept;
    for (Finding &f : findings) {
        if (f.file != file || std::find(about_needs.begin(), about_needs.end(), f.check) == about_needs.end()) {
            kept.push_back(std::move(f));
            continue;
        }
        // Each message says what is wrong, then after ": " what the device does about it.
        std::string what = f.message.substr(0, f.message.find(": "));
        if (f.check == "version" && !f.symbols.empty()) {
            std::string names;
            for (const std::string &name : f.symbols)
                names += (names.empty() ? "" : ", ") + name;
            what += " (" + names + ")";
        }
        needs += (needs.empty() ? "" : "; ") + what;
        symbols.insert(symbols.end(), f.symbols.begin(), f.symbols.end());
    }
    findings = std::move(kept);
    if (needs.empty())
        return;
    lead = std::find_if(findings.begin(), findings.end(),
                        [&](const Finding &f) { return f.check == "flavour" && f.file == file; });
    lead->notes.push_back(Finding{file, Severity::note, "needs-once-rebuilt",
                                  "what else it needs, which the loader never gets to, and a build for the device "
                                  "must meet too (check it again once rebuilt): " + needs,
                                  "", symbols, {}, "", {}});
}

}  // namespace check
