// The sandbox the emulated device's programs run in: a private root (bubblewrap) that
// shares the machine's /usr and /etc read-only (or, given a device's root, that root in
// their place) and places the application library at its fixed path. The machine's own
// /data is never touched: /data exists only inside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

// Where every host looks for the application library.
inline constexpr const char* fixed_app_path = "/data/app/MAINAPP/lib/rustapp.so";

struct Sandbox {
  std::optional<fs::path> app;   // bound read-only at the fixed path
  std::vector<fs::path> shared;  // visible at the same path, read-only
  std::vector<fs::path> hidden;  // an empty folder over each, so that nothing there is seen
  std::vector<fs::path> writable;  // visible at the same path, writable (a socket's folder)
  fs::path cwd;                    // the command's working folder (empty: the sandbox's /)
  // The device's root as the sandbox's own: the emulated programs see its files alone,
  // never the machine's /usr and /etc, which the emulator needs and finds under
  // /.rustload-host (a name no device has). `hidden` does not apply then.
  std::optional<fs::path> device_root;
  // Files put into the device's root for the run: a file of this machine at a device path.
  std::vector<std::pair<fs::path, std::string>> files;
};

// Where the machine's /usr is in a sandbox with a device's root.
inline constexpr const char* host_files_dir = "/.rustload-host";

// The command that starts qemu-arm in the sandbox: qemu-arm itself, or, on a device's root,
// the machine's loader running it from under /.rustload-host.
std::vector<std::string> emulator_program(const Sandbox& sandbox);
// qemu-arm's -L, the device's root as the sandbox shows it: "/" on a device's root.
std::string emulator_root(const Sandbox& sandbox, const fs::path& sysroot);

// Checks a --file SRC:DEST: SRC a file here, DEST an absolute path on the device, not in
// /proc, /dev, /tmp or the application's folder. Throws Failure (exit 2) with the fix.
std::pair<fs::path, std::string> parse_device_file(const std::string& given);

// The argument vector that runs `command` in the sandbox. The command starts from an
// empty environment (PATH and the C locale alone), so that nothing of the caller's
// (LD_PRELOAD, TMPDIR, a translated locale) changes what it does.
std::vector<std::string> sandboxed(const Sandbox& sandbox, const std::vector<std::string>& command);

// Throws Failure (exit 2) with the reason when bubblewrap cannot make a sandbox here
// (no unprivileged user namespaces, as in some containers).
void check_sandbox_works();

}  // namespace rustload
