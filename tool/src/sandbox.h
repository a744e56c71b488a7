// The sandbox the emulated device's programs run in: a private root (bubblewrap) that
// shares the machine's /usr and /etc read-only and places the application library at its
// fixed path. The machine's own /data is never touched: /data exists only inside.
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
};

// The argument vector that runs `command` in the sandbox. The command starts from an
// empty environment (PATH and the C locale alone), so that nothing of the caller's
// (LD_PRELOAD, TMPDIR, a translated locale) changes what it does.
std::vector<std::string> sandboxed(const Sandbox& sandbox, const std::vector<std::string>& command);

// Throws Failure (exit 2) with the reason when bubblewrap cannot make a sandbox here
// (no unprivileged user namespaces, as in some containers).
void check_sandbox_works();

}  // namespace rustload
