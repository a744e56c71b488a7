// Where rustload keeps things, and where its own files are.
//
// Per user: the toolchains, their standard libraries, the old devices and the hosts in
// ${XDG_CACHE_HOME:-~/.cache}/rustload; the devices read with `device add` in
// ${XDG_DATA_HOME:-~/.local/share}/rustload/devices. RUSTLOAD_HOME=DIR puts both under DIR
// (DIR/cache, DIR/data). Nothing is written beside the tool itself.
//
// Its own files are found from its executable: installed (or unpacked anywhere) under
// PREFIX, they are PREFIX/bin/rustload-check, PREFIX/lib/rustload/armel/librustload.so and
// so on; run from a build tree, the same names are looked up in that tree.
#pragma once

#include <filesystem>
#include <string>

namespace rustload {

namespace fs = std::filesystem;

fs::path cache_dir();    // the per-user cache, made on first use
fs::path data_dir();     // the per-user data, made on first use
fs::path devices_dir();  // data_dir()/devices

// The tool's own files. Each throws Failure with the fix when the file is not there.
struct Layout {
  bool installed;           // under a prefix, not in a build tree
  fs::path prefix;          // installed: the prefix (the folder that holds bin/)
  fs::path source_dir;      // build tree: the repository
  fs::path native_build;    // build tree: build/native
  fs::path armel_build;     // build tree: build/armel

  fs::path host_tool(const std::string& name) const;    // rustload-check, rustload-cc, rustload-c++, hide-glibc-versions
  fs::path armel_file(const std::string& name) const;   // librustload.so, try_host, device_host
  fs::path kit_registry() const;                        // the folder holding rustload-app-VERSION
  fs::path doc_dir() const;                             // README.md and docs/
};

const Layout& layout();

// Fails in one line unless `given` is a regular file (following links), naming what it is
// instead: not there, a folder, or a device, FIFO or socket. `what`: "the application
// library".
void require_regular_file(const std::string& given, const std::string& what);

// This rustload's version, as the package and the kit carry it.
std::string tool_version();

}  // namespace rustload
