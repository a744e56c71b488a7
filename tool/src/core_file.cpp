/*
 * Reads ARM core files through libelf and works out from them where a library was loaded.
 * read_core turns the program headers into a list of memory segments, and the notes into the
 * signal, the command line and the mapped files. build_id_in_core and load_address_in_core take
 * that result with the core's path and open the core again to fetch process memory. memory_at
 * leads from a process address to bytes in the file, and read_at takes fixed-offset fields out of
 * such bytes.
 */
#include "core_file.h"

#include "output.h"
#include "sandbox.h"

#include <elf_file.h>

#include <cstring>

namespace rustload {

namespace {

constexpr uint32_t nt_file = 0x46494c45;  // "FILE": the mapped files, in a kernel's core

// A field that does not fit whole in `size` reads as zero: 4 bytes at offset 12 of a 14-byte note
// give 0. memcpy is used because the offset need not be aligned for T.
template <typename T>
T read_at(const char* bytes, size_t size, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= size) std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// strnlen bounds the scan, so a field filled to its end with no terminator is taken whole.
std::string c_string(const char* bytes, size_t size) { return std::string(bytes, strnlen(bytes, size)); }

// The bytes of `size` at `address` of the process, when the core holds them.
std::optional<std::string> memory_at(Elf* elf, const CoreFile& core, uint64_t address, uint64_t size) {
  for (const auto& segment : core.memory) {
    // The range must lie whole in the part of one segment that the file holds. With a segment at
    // 0x1000 holding 0x200 bytes, 0x20 bytes at 0x11f0 end at 0x1210, past 0x1200, and are not
    // found there, even if another segment follows directly.
    if (address < segment.address || address + size > segment.address + segment.size_in_file) continue;
    Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(segment.file_offset + (address - segment.address)),
                                          size, ELF_T_BYTE);
    if (!data) return std::nullopt;
    // The bytes are copied because libelf owns the buffer, so the result stays valid after the Elf
    // handle is closed.
    return std::string(static_cast<const char*>(data->d_buf), size);
  }
  return std::nullopt;
}

}  // namespace

CoreFile read_core(const fs::path& file) {
  std::string error;
  check::ElfFile elf = check::ElfFile::open_path(file.string(), error);
  if (!elf.elf()) fail("{} cannot be read: {}", printable(file.string()), printable(error));
  GElf_Ehdr header;
  if (!gelf_getehdr(elf.elf(), &header) || header.e_type != ET_CORE)
    fail("{} is not a core file", printable(file.string()));
  if (header.e_machine != EM_ARM || gelf_getclass(elf.elf()) != ELFCLASS32)
    fail("{} is not the core of a 32-bit ARM process", printable(file.string()));
  CoreFile core;
  size_t count = 0;
  // elf_getphdrnum also gives the true count when a core has more segments than the 16-bit e_phnum
  // can hold. If the call fails, count stays 0 and the core comes out empty.
  elf_getphdrnum(elf.elf(), &count);
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (!gelf_getphdr(elf.elf(), static_cast<int>(i), &segment)) continue;
    // p_filesz is kept rather than p_memsz: memory that was not dumped has no bytes in the file to
    // read.
    if (segment.p_type == PT_LOAD) core.memory.push_back({segment.p_vaddr, segment.p_filesz, segment.p_offset});
    if (segment.p_type != PT_NOTE) continue;
    // gelf_getnote accepts only data typed as notes, hence ELF_T_NHDR here and ELF_T_BYTE
    // elsewhere.
    Elf_Data* data = elf_getdata_rawchunk(elf.elf(), static_cast<int64_t>(segment.p_offset), segment.p_filesz, ELF_T_NHDR);
    if (!data) continue;
    size_t offset = 0, name_at = 0, desc_at = 0;
    GElf_Nhdr note;
    // gelf_getnote returns the offset of the following note, and 0 at the end or on a malformed
    // note, which ends the loop.
    while ((offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
      const char* desc = static_cast<const char*>(data->d_buf) + desc_at;
      const size_t size = note.n_descsz;
      // Three 4-byte integers of signal information come before pr_cursig, which puts it at 12.
      if (note.n_type == NT_PRSTATUS) core.signal = read_at<int16_t>(desc, size, 12);  // pr_cursig
      // 124 is 44 + 80, the end of pr_psargs; c_string does not know the note's size, so it is
      // checked here.
      if (note.n_type == NT_PRPSINFO && size >= 124) core.command_line = c_string(desc + 44, 80);  // pr_psargs
      if (note.n_type == nt_file) {
        const uint32_t files = read_at<uint32_t>(desc, size, 0);
        // The note holds a count and a page size, 4 bytes each, then 12 bytes per file (start,
        // end, offset), then the names in the same order. For 2 files the entries are at 8 and 20
        // and the names begin at 32.
        size_t names = 8 + size_t(files) * 12;
        // The names follow all the entries, so names < size also proves that the entries are
        // inside the note, and it keeps size - names from wrapping below zero.
        for (uint32_t k = 0; k < files && names < size; ++k) {
          MappedFile mapped{read_at<uint32_t>(desc, size, 8 + k * 12), read_at<uint32_t>(desc, size, 12 + k * 12),
                            read_at<uint32_t>(desc, size, 16 + k * 12), c_string(desc + names, size - names)};
          names += mapped.name.size() + 1;
          core.files.push_back(mapped);
        }
      }
    }
  }
  return core;
}

std::optional<uint64_t> application_mapping(const CoreFile& core) {
  // Offset 0 selects the mapping that holds the ELF header, whose start is the load address; later
  // mappings of the same file have larger offsets.
  for (const auto& mapped : core.files)
    if (mapped.offset == 0 && (mapped.name == fixed_app_path || fs::path(mapped.name).filename() == "rustapp.so"))
      return mapped.start;
  return std::nullopt;
}

std::string build_id_in_core(const fs::path& core_path, const CoreFile& core, uint64_t base) {
  std::string error;
  check::ElfFile elf = check::ElfFile::open_path(core_path.string(), error);
  if (!elf.elf()) return "";
  // Elf32_Ehdr: e_phoff at 28, e_phentsize at 42, e_phnum at 44; each Elf32_Phdr: p_type,
  // p_offset, p_vaddr, p_paddr, p_filesz.
  const auto header = memory_at(elf.elf(), core, base, 52);
  // The literal is split because \x7f would otherwise take the E as another hex digit. Byte 4 is
  // the ELF class.
  if (!header || header->compare(0, 4, "\x7f" "ELF") != 0 || (*header)[4] != ELFCLASS32) return "";
  const auto phoff = read_at<uint32_t>(header->data(), header->size(), 28);
  const auto phentsize = read_at<uint16_t>(header->data(), header->size(), 42);
  const auto phnum = read_at<uint16_t>(header->data(), header->size(), 44);
  // An Elf32_Phdr has 32 bytes; with a smaller stride the fields read below could lie outside
  // their entry.
  if (phentsize < 32) return "";
  const auto headers = memory_at(elf.elf(), core, base + phoff, uint64_t(phentsize) * phnum);
  if (!headers) return "";
  for (size_t i = 0; i < phnum; ++i) {
    const char* entry = headers->data() + i * phentsize;
    if (read_at<uint32_t>(entry, phentsize, 0) != PT_NOTE) continue;
    const auto notes = memory_at(elf.elf(), core, base + read_at<uint32_t>(entry, phentsize, 8),
                                 read_at<uint32_t>(entry, phentsize, 16));
    if (!notes) continue;
    for (size_t at = 0; at + 12 <= notes->size();) {
      const auto name_size = read_at<uint32_t>(notes->data(), notes->size(), at);
      const auto desc_size = read_at<uint32_t>(notes->data(), notes->size(), at + 4);
      const auto type = read_at<uint32_t>(notes->data(), notes->size(), at + 8);
      // Names and descriptors are padded to 4 bytes: a size of 5 becomes (5 + 3) & ~3 = 8, and 4
      // stays 4.
      const size_t desc_at = at + 12 + ((name_size + 3) & ~3u);
      if (desc_at + desc_size > notes->size()) break;
      // The name's size counts its NUL. The explicit length 4 keeps that NUL in the string
      // compared with; a plain literal would end before it and not match.
      if (type == NT_GNU_BUILD_ID && name_size == 4 && notes->compare(at + 12, 4, std::string("GNU\0", 4)) == 0) {
        std::string hex;
        for (size_t k = 0; k < desc_size; ++k) hex += fmt::format("{:02x}", static_cast<unsigned char>((*notes)[desc_at + k]));
        return hex;
      }
      at = desc_at + ((desc_size + 3) & ~3u);
    }
  }
  return "";
}

std::optional<uint64_t> load_address_in_core(const fs::path& core_path, const CoreFile& core, const fs::path& library) {
  if (auto mapped = application_mapping(core)) return mapped;
  // The library's .dynamic, whose entries the loader leaves as they are or, for addresses,
  // moves by the load address.
  std::string error;
  check::ElfFile lib = check::ElfFile::open_path(library.string(), error);
  if (!lib.elf()) fail("{} cannot be read: {}", printable(library.string()), printable(error));
  size_t count = 0;
  elf_getphdrnum(lib.elf(), &count);
  std::optional<GElf_Phdr> dynamic;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(lib.elf(), static_cast<int>(i), &segment) && segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (!dynamic) fail("{} has no dynamic section: it is not a shared library", printable(library.string()));
  Elf_Data* bytes = elf_getdata_rawchunk(lib.elf(), static_cast<int64_t>(dynamic->p_offset), dynamic->p_filesz, ELF_T_BYTE);
  if (!bytes) return std::nullopt;
  const std::string wanted(static_cast<const char*>(bytes->d_buf), dynamic->p_filesz);
  check::ElfFile elf = check::ElfFile::open_path(core_path.string(), error);
  for (const auto& segment : core.memory) {
    // The library is mapped from its first page on: its load address starts a mapping.
    auto found = memory_at(elf.elf(), core, segment.address + dynamic->p_vaddr, wanted.size());
    if (!found) continue;
    bool same = true;
    // Each 32-bit entry is a 4-byte tag and a 4-byte value. For a load address of 0x40000000, a
    // value of 0x1f00 in the file may be 0x1f00 or 0x40001f00 in memory; any other value, or a
    // different tag, rules this segment out.
    for (size_t at = 0; same && at + 8 <= wanted.size(); at += 8) {
      const auto tag = read_at<uint32_t>(wanted.data(), wanted.size(), at);
      const auto value = read_at<uint32_t>(wanted.data(), wanted.size(), at + 4);
      const auto value_there = read_at<uint32_t>(found->data(), found->size(), at + 4);
      same = read_at<uint32_t>(found->data(), found->size(), at) == tag &&
             (value_there == value || value_there == value + static_cast<uint32_t>(segment.address));
    }
    if (same) return segment.address;
  }
  return std::nullopt;
}

}  // namespace rustload
