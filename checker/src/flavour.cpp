#include "flavour.h"

#include <algorithm>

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

// Code for several CPUs that picks, at run time, what the core can run reads the CPU's
// features with getauxval(AT_HWCAP): its import is the sign visible in the file.
bool reads_cpu_features(const Library &lib)
{
    return std::any_of(lib.dynamic_symbols.begin(), lib.dynamic_symbols.end(),
                       [](const Symbol &s) { return !s.defined && s.name == "getauxval"; });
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
    if (runs_into_sigill && !is_hard_float(lib, attributes_of(lib)) && reads_cpu_features(lib)) {
        lead.severity = Severity::warning;
        lead.message = "it is built for " + name + ", not for the device (" + device_flavour +
                       "), but it reads the CPU's features at run time (it imports getauxval), as libraries with "
                       "code for several CPUs do (ring, for one), and may pick code the device can run: if it does "
                       "not, the host dies of SIGILL (Illegal instruction)";
        lead.fix = "start it on the emulated ARMv5TE core, which has no FPU: make try APP=FILE must say that 3 of 3 "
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

}  // namespace check
