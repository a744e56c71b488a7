// The build attributes of an ARM file (the .ARM.attributes section, vendor "aeabi").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace check {

struct ArmAttributes {
    // File-scope values; an omitted tag means 0.
    uint32_t cpu_arch = 0;           // Tag_CPU_arch (6)
    std::string cpu_name;            // Tag_CPU_name (5)
    uint32_t thumb_isa = 0;          // Tag_THUMB_ISA_use (9)
    uint32_t fp_arch = 0;            // Tag_FP_arch (10)
    uint32_t simd_arch = 0;          // Tag_Advanced_SIMD_arch (12)
    uint32_t vfp_args = 0;           // Tag_ABI_VFP_args (28)
    bool has_aeabi = false;          // an "aeabi" subsection was there
    std::optional<std::string> malformed;  // where the section stopped making sense
};

// Parses the section's bytes; every read is bounded by the section and its subsections.
ArmAttributes parse_arm_attributes(const std::vector<unsigned char> &bytes, bool little_endian);

// "v5TE" for Tag_CPU_arch 4, and so on; "arch N" for a value it does not know.
std::string cpu_arch_name(uint32_t value);

}  // namespace check
