// A device read over SSH: programs run there through ssh, files are put there whole
// (put_file_atomically), its copy of the root serves the build and the checker.
#include "ssh_device.h"

#include "../cache.h"
#include "../elf_facts.h"
#include "../output.h"

namespace rustload {

const SshTarget* SshDevice::ssh() const {
  if (!target_) target_ = device_target(record_);
  return &*target_;
}

std::unique_ptr<SharedConnection> SshDevice::share_connection() const {
  ssh();
  return std::make_unique<SharedConnection>(*target_);
}

Result SshDevice::run_program(const std::vector<std::string>& argv) const {
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + sh_quote(word);
  return run_on_device(*ssh(), line);
}

PutResult SshDevice::put_file(const fs::path& file, const std::string& device_path, bool keep_previous) const {
  return put_file_atomically(*ssh(), file, device_path, keep_previous);
}

std::string SshDevice::unchanged_guard(const std::string& mark) const {
  std::string same;
  for (const auto& [path, sha256] : {std::pair{record_.libc, record_.libc_sha256}, {record_.loader, record_.loader_sha256},
                                     {record_.os_release, record_.os_release_sha256}}) {
    if (path.empty() || sha256.empty()) continue;
    // A file no longer there reads as nothing, and differs.
    same += fmt::format("{}[ \"$(sha256sum < {} 2>/dev/null | cut -c1-64)\" = {} ]", same.empty() ? "" : " && ",
                        sh_quote(path), sha256);
  }
  if (same.empty()) return "";  // a record from before these were kept
  // A device without sha256sum cannot tell: it is taken as it was read.
  return fmt::format("if command -v sha256sum >/dev/null 2>&1; then {} || {{ echo {} >&2; exit 0; }}; fi\n", same,
                     sh_quote(mark));
}

void SshDevice::refuse_changed() const {
  // Its glibc now, from its libc.so.6 as it is now.
  std::string now = "unknown";
  try {
    TemporaryDir scratch(fs::temp_directory_path(), "rustload-libc");
    const fs::path libc = scratch.path() / "libc.so.6";
    fetch_from_device(*ssh(), "cat " + sh_quote(record_.libc), libc, std::uint64_t(64) << 20,
                      "a C library's size (64 MiB)");
    const LibraryFacts facts = library_facts(libc);
    if (facts.readable && !facts.glibc.empty()) now = facts.glibc;
    else if (fs::file_size(libc) == 0) now = "none at " + record_.libc;
  } catch (const Failure&) {
  }
  fail("the device changed since it was read (glibc {} then, {} now): rustload device add {} {} again", record_.glibc,
       printable(now), printable(record_.name), printable(record_.source));
}

const DeviceKind ssh_device_kind{
    "ssh",
    [](const DeviceChoice& choice, const DeviceRecord* record) { return choice.folder && record && !record->ssh_url.empty(); },
    [](const DeviceChoice& choice, std::optional<DeviceRecord> record) -> std::unique_ptr<Device> {
      return std::make_unique<SshDevice>(*choice.folder, std::move(*record));
    }};

}  // namespace rustload
