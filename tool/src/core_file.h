// What a core file of the device's program says, read with libelf: the signal that ended
// it, its command line, the files it had mapped (a kernel's core has them; the emulator's
// does not), and its memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct MappedFile {
  uint64_t start = 0, end = 0, offset = 0;
  std::string name;  // as the device names it
};

struct CoreFile {
  int signal = 0;            // the signal that ended the process
  std::string command_line;  // its arguments, as the core records them
  std::vector<MappedFile> files;
  struct Segment {
    uint64_t address = 0, size_in_file = 0, file_offset = 0;
  };
  std::vector<Segment> memory;
};

// Reads `file`; throws Failure with the reason when it is not a core of a 32-bit ARM process.
CoreFile read_core(const fs::path& file);

// Where the application library was loaded in the process of `core`: by the mapping of its
// file, or else by its .dynamic section found whole in the core's memory at its place.
std::optional<uint64_t> load_address_in_core(const fs::path& core_path, const CoreFile& core, const fs::path& library);

}  // namespace rustload

namespace rustload {

// Where a kernel's core says the application's file (rustapp.so) was mapped from its start.
std::optional<uint64_t> application_mapping(const CoreFile& core);

// The GNU build-id of the 32-bit ELF object loaded at `base` in the process, read from its
// headers and notes in the core's memory; "" when the core does not hold them.
std::string build_id_in_core(const fs::path& core_path, const CoreFile& core, uint64_t base);

}  // namespace rustload
