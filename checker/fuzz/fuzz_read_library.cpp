// Fuzz target: the checker's reading of a library from memory, the checks of one file
// on its own (with itself as its whole load set), and the report built from them.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "arm_attributes.h"
#include "checks.h"
#include "flavour.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace check;
    // The attributes parser on its own, where the input looks like an attributes section.
    if (size > 0 && data[0] == 'A')
        parse_arm_attributes(std::vector<unsigned char>(data, data + size), true);

    std::string error;
    ElfFile file = ElfFile::open_memory(std::vector<char>(data, data + size), error);
    if (!error.empty())
        return 0;
    const Library lib = read_library(file, "fuzz.so");

    Device device;
    device.sysroot = "/nonexistent";
    device.glibc = Version{2, 28};
    device.glibc_from = "--glibc";
    Findings findings = check_file_kind(lib);
    if (findings.empty()) {
        for (Findings more : {check_flavour(lib), check_entry(lib), check_load_warnings(lib, device)})
            findings.insert(findings.end(), more.begin(), more.end());
        LoadSet set;
        set.objects.push_back({&lib, -1, true});
        // Its own version needs resolved against itself: the definitions and needs walks meet.
        for (const std::string &name : lib.needs_order)
            set.resolved[{0, name}] = 0;
        for (Findings more : {check_versions(set, device), check_symbols(set)})
            findings.insert(findings.end(), more.begin(), more.end());
    }
    std::ostringstream out;
    print_text(out, device, {{"fuzz.so", findings}});
    print_json(out, device, {{"fuzz.so", findings}});
    return 0;
}
