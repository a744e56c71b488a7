/*
 * Wraps a command in bubblewrap arguments that build a private root, and tests whether bubblewrap
 * works at all. sandboxed starts nothing: it returns a vector to be run later. The order of its
 * arguments matters, as bubblewrap carries out the mounts one after another and a later one covers
 * an earlier one.
 */
#include "sandbox.h"

#include "output.h"
#include "process.h"

namespace rustload {

std::vector<std::string> sandboxed(const Sandbox& sandbox, const std::vector<std::string>& command) {
  const fs::path app_dir = fs::path(fixed_app_path).parent_path();
  std::vector<std::string> argv{"bwrap", "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
                                "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
                                "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                                "--dir", app_dir.string(), "--die-with-parent", "--unshare-pid",
                                "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
                                "--setenv", "LC_ALL", "C"};
  for (const fs::path& dir : sandbox.shared) {
    // canonical resolves links and throws when the folder does not exist, so a linked folder
    // appears inside under its real path.
    const std::string real = fs::canonical(dir).string();
    argv.insert(argv.end(), {"--ro-bind", real, real});
  }
  for (const fs::path& dir : sandbox.writable) {
    const std::string real = fs::canonical(dir).string();
    argv.insert(argv.end(), {"--bind", real, real});
  }
  // After the binds, so that an empty folder can cover part of a shared one; the application is
  // bound later still and stays visible.
  for (const fs::path& dir : sandbox.hidden) argv.insert(argv.end(), {"--tmpfs", fs::canonical(dir).string()});
  if (!sandbox.cwd.empty()) argv.insert(argv.end(), {"--chdir", fs::canonical(sandbox.cwd).string()});
  if (sandbox.app) argv.insert(argv.end(), {"--ro-bind", fs::canonical(*sandbox.app).string(), fixed_app_path});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

void check_sandbox_works() {
  // Success is remembered; a failure throws and leaves this false, so a later call probes again.
  static bool works = false;
  if (works) return;
  Result probe = run({.argv = {"bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--", "/usr/bin/true"},
                      .err = Command::Output::capture});
  if (!probe.ok()) {
    std::string said = probe.err;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    fail("bubblewrap cannot make a sandbox on this machine (it needs user namespaces, or root): {}", printable(said));
  }
  works = true;
}

}  // namespace rustload
