/*
 * Decodes the bytes of an ARM build-attributes section into an ArmAttributes. The outer function
 * walks the vendor subsections, parse_aeabi walks the scopes of an "aeabi" one, and
 * parse_file_scope reads the tags of a file scope. Each inner level receives its own Reader by
 * value, narrowed to its bytes, so damage there cannot shift the outer cursor, which moves on by
 * the declared length. Damage is recorded in `malformed` rather than thrown, and the values read
 * before it are kept.
 */
#include "arm_attributes.h"

namespace check {
namespace {

enum : uint32_t {
    tag_file = 1,
    tag_cpu_raw_name = 4,
    tag_cpu_name = 5,
    tag_cpu_arch = 6,
    tag_thumb_isa_use = 9,
    tag_fp_arch = 10,
    tag_advanced_simd_arch = 12,
    tag_abi_vfp_args = 28,
    tag_compatibility = 32,
};

// A cursor over [pos, end) that never reads past end; a failed read sets `bad`.
struct Reader {
    const unsigned char *pos, *end;
    bool little_endian;
    bool bad = false;

    size_t left() const { return static_cast<size_t>(end - pos); }

    uint32_t u32()
    {
        if (left() < 4) {
            bad = true;
            return 0;
        }
        // The byte shifted by 24 is cast first, because as a plain int it could be shifted into
        // the sign bit. The bytes 2c 00 00 00 give 44 when little-endian.
        uint32_t v = little_endian ? pos[0] | pos[1] << 8 | pos[2] << 16 | uint32_t(pos[3]) << 24
                                   : uint32_t(pos[0]) << 24 | pos[1] << 16 | pos[2] << 8 | pos[3];
        pos += 4;
        return v;
    }

    // A ULEB128 of at most 5 bytes (32 bits).
    uint32_t uleb()
    {
        uint32_t v = 0;
        // Each byte adds 7 bits, lowest first: 90 01 gives 0x10 + (1 << 7) = 144. A fifth byte
        // that still has its top bit set ends the loop as a failure.
        for (int shift = 0; shift < 35; shift += 7) {
            if (pos == end) {
                bad = true;
                return 0;
            }
            const unsigned char byte = *pos++;
            v |= uint32_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return v;
        }
        bad = true;
        return 0;
    }

    std::string str()
    {
        const unsigned char *start = pos;
        while (pos != end && *pos)
            ++pos;
        if (pos == end) {
            bad = true;
            return {};
        }
        std::string s(start, pos);
        ++pos;
        return s;
    }
};

bool is_string_tag(uint32_t tag)
{
    if (tag >= 128)
        tag %= 128;
    if (tag == tag_cpu_raw_name || tag == tag_cpu_name)
        return true;
    // Above 32 the parity decides: 67 carries a string, 70 a number. Tags this parser does not use
    // must be classed too, or the next tag would be read from the wrong place.
    return tag > tag_compatibility && (tag & 1);
}

// The attributes of one file-scope block.
void parse_file_scope(Reader r, ArmAttributes &out)
{
    while (!r.bad && r.left() > 0) {
        const uint32_t tag = r.uleb();
        if (r.bad)
            break;
        // This tag carries a number and then a string, so both are consumed before the general
        // cases.
        if (tag == tag_compatibility) {
            r.uleb();
            r.str();
            continue;
        }
        if (is_string_tag(tag)) {
            std::string s = r.str();
            if (tag == tag_cpu_name)
                out.cpu_name = s;
            continue;
        }
        const uint32_t value = r.uleb();
        switch (tag) {
        case tag_cpu_arch: out.cpu_arch = value; break;
        case tag_thumb_isa_use: out.thumb_isa = value; break;
        case tag_fp_arch: out.fp_arch = value; break;
        case tag_advanced_simd_arch: out.simd_arch = value; break;
        case tag_abi_vfp_args: out.vfp_args = value; break;
        default: break;
        }
    }
    if (r.bad)
        out.malformed = "an attribute runs past the end of its block";
}

// The scopes of the aeabi subsection: file scopes are read, section and symbol scopes skipped.
void parse_aeabi(Reader r, ArmAttributes &out)
{
    while (r.left() > 0) {
        const unsigned char *start = r.pos;
        if (r.left() < 5) {
            out.malformed = "a scope header is cut short";
            return;
        }
        const uint32_t scope = *r.pos++;
        const uint32_t size = r.u32();  // counts the tag byte and itself
        // The size runs from `start`, so 5 means an empty scope. A smaller one would put scope_end
        // behind the cursor, a larger one beyond the subsection.
        if (size < 5 || size > static_cast<size_t>(r.end - start)) {
            out.malformed = "a scope's size does not fit its subsection";
            return;
        }
        const unsigned char *scope_end = start + size;
        if (scope == tag_file)
            parse_file_scope(Reader{r.pos, scope_end, r.little_endian}, out);
        r.pos = scope_end;
    }
}

}  // namespace

ArmAttributes parse_arm_attributes(const std::vector<unsigned char> &bytes, bool little_endian)
{
    ArmAttributes out;
    Reader r{bytes.data(), bytes.data() + bytes.size(), little_endian};
    if (r.left() == 0 || *r.pos != 'A') {
        out.malformed = "the section does not start with format version 'A'";
        return out;
    }
    ++r.pos;
    while (r.left() > 0) {
        const unsigned char *start = r.pos;
        const uint32_t length = r.u32();  // counts itself
        // A length of exactly 4 passes here, but leaves `sub` empty, so reading the vendor name
        // then fails.
        if (r.bad || length < 4 || length > static_cast<size_t>(r.end - start)) {
            out.malformed = "a subsection's length does not fit the section";
            return out;
        }
        const unsigned char *sub_end = start + length;
        Reader sub{r.pos, sub_end, little_endian};
        const std::string vendor = sub.str();
        if (sub.bad) {
            out.malformed = "a subsection's vendor name is not terminated";
            return out;
        }
        if (vendor == "aeabi") {
            out.has_aeabi = true;
            parse_aeabi(sub, out);
        }
        r.pos = sub_end;
    }
    return out;
}

std::string cpu_arch_name(uint32_t value)
{
    static const char *const names[] = {"Pre-v4", "v4",   "v4T",   "v5T",   "v5TE",  "v5TEJ", "v6",
                                        "v6KZ",   "v6T2", "v6K",   "v7",    "v6-M",  "v6S-M", "v7E-M",
                                        "v8-A",   "v8-R", "v8-M.baseline", "v8-M.mainline", "v8.1-A",
                                        "v8.2-A", "v8.3-A", "v8.1-M.mainline", "v9-A"};
    // The table covers 0 ("Pre-v4") to 22 ("v9-A"); 23 becomes "arch 23".
    if (value < sizeof names / sizeof names[0])
        return names[value];
    return "arch " + std::to_string(value);
}

}  // namespace check
