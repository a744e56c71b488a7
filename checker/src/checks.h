// The checks: each a function from what was read of the files to findings.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arm_attributes.h"
#include "device.h"
#include "elf_file.h"

namespace check {

enum class Severity { error, warning, note };  // a note only under another finding

struct Finding {
    std::string file;      // the file the fault is in
    Severity severity = Severity::error;
    std::string check;     // which check found it: "file", "abi", "architecture", "entry", ...
    std::string message;   // what is wrong and what the device will do about it
    std::string value;     // the offending value: a version, an architecture, a library, a symbol
    std::vector<std::string> symbols;  // the symbols concerned, where there are several
    std::vector<std::string> tried;    // for a library not found: the paths tried, in order
    std::string fix;       // what to do about it
    std::vector<Finding> notes;  // for an error with one cause and several signs: the signs
};
using Findings = std::vector<Finding>;

// The libraries as the device's loader would load them, the checked one first.
struct LoadedObject {
    const Library *library;
    int needed_by = -1;       // index of the object that first needed it
    bool application = true;  // the checked library or one shipped with it, not the device's own
};
struct LoadSet {
    std::vector<LoadedObject> objects;
    std::map<std::pair<int, std::string>, int> resolved;  // (object, needed name) -> object
    std::set<int> missing_needed;                         // objects with a needed library not found
};

// Reads each file once, however many load sets it is in.
class LibraryCache {
public:
    const Library &get(const std::string &path);
private:
    std::map<std::string, std::unique_ptr<Library>> libraries_;
};

// The checks of one file on its own.
Findings check_file_kind(const Library &lib);          // whole, 32-bit little-endian ARM shared object
Findings check_abi(const Library &lib);                // EABI 5, soft-float
Findings check_architecture(const Library &lib);       // ARMv5TE at most, no FPU, no Thumb-2
Findings check_entry(const Library &lib);              // an exported function rust_load
Findings check_load_warnings(const Library &lib, const Device &device);

// Why the device's loader would pass over this file as a needed library, or "".
std::string unusable_reason(const Library &lib);

// The load set: needed libraries found as the device's loader finds them.
LoadSet resolve_load_set(const Library &root, const Device &device, LibraryCache &cache, Findings &findings);
Findings check_versions(const LoadSet &set, const Device &device);
Findings check_glibc_homes(const LoadSet &set, const Device &device);  // where glibc kept each symbol then
Findings check_symbols(const LoadSet &set);

// Everything for one checked library.
Findings check_library(const std::string &path, const Device &device, LibraryCache &cache);

}  // namespace check
