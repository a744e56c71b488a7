// What the machine's package lists and dpkg say (read through libapt-pkg, as apt itself
// reads them), and .deb files unpacked with libarchive: the toolchains are fetched with
// apt-get download, which checks each file against the signed lists, and unpacked, never
// installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct PackageVersion {
  std::string name;     // "libstd-rust-dev:armel" for another architecture
  std::string version;  // "1.96.0+dfsg1-1~deb12u2"
  std::string wanted() const { return name + "=" + version; }
};

// The package lists, opened read-only. Throws Failure when apt cannot read them.
class PackageLists {
 public:
  PackageLists();
  ~PackageLists();
  PackageLists(const PackageLists&) = delete;
  PackageLists& operator=(const PackageLists&) = delete;

  std::optional<std::string> candidate(const std::string& name) const;
  std::optional<std::string> installed(const std::string& name) const;
  // Whether the lists have that version of the package.
  bool has(const PackageVersion& package) const;
  bool has_architecture(const std::string& arch) const;
  // The names a package at a version depends on, one list of alternatives per dependency.
  std::vector<std::vector<std::string>> depends(const PackageVersion& package) const;
  // Installed, or provided by an installed package (libc-dev by libc6-dev).
  bool satisfied(const std::string& name) const;

 private:
  struct Cache;
  Cache* cache_;
};

// Downloads the packages into `dir` with apt-get download (its progress on standard error).
void download_packages(const std::vector<PackageVersion>& packages, const fs::path& dir);

// Unpacks the files of a .deb (its data.tar.*) under `dir`; nothing is written outside it.
void unpack_deb(const fs::path& deb, const fs::path& dir);

}  // namespace rustload
