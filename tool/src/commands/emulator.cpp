// rustload emulator start|stop|status: an emulated ARM device reached over SSH on
// 127.0.0.1 alone, a device like any other: qemu-system-arm (machine virt, a Cortex-A15)
// with Debian's armmp kernel and a RAM root of Debian's armel packages (busybox-static,
// dropbear and the libraries it needs), the launcher installed. It keeps its port and its
// host key from one start to the next, and registers itself as the device `emulator`
// with its own client key and its host key pinned, so that deploy and run need nothing
// more. Its CPU is not the ARM926: it is a device to test the transport, the files and
// the device's own programs on.
#include "../cache.h"
#include "../commands.h"
#include "../debian_packages.h"
#include "../device_read.h"
#include "../device_record.h"
#include "../elf_facts.h"
#include "../old_device.h"
#include "../output.h"
#include "../paths.h"
#include "../process.h"
#include "../rules.h"
#include "../ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace rustload {

namespace {

// The names carry no architecture: packages() appends ":armel" to each. Dependencies of these
// packages are not followed, so a library that dropbear or the launcher comes to need has to be
// added here by hand.
const std::vector<std::string> armel_packages{"busybox-static", "dropbear-bin", "libc6",     "libcrypt1",
                                              "libtomcrypt1",   "libtommath1",  "zlib1g",    "libgmp10",
                                              "libgcc-s1",      "libstdc++6"};

// Its private state (keys, initramfs, port, pid) is the user's alone: the default device's
// in data/emulator, each other one's in data/emulators/NAME.
fs::path state_dir(const std::string& name) {
  check_device_name(name, "--name ");
  fs::path dir = name == "emulator" ? data_dir() / "emulator" : data_dir() / "emulators" / name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// A missing or empty file gives "", which callers read as "no pid" or "no port yet".
std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void run_checked(Command command, const std::string& what) {
  if (command.out == Command::Output::capture) command.out = Command::Output::discard;
  command.err = Command::Output::capture;
  Result result = run(command);
  if (!result.ok()) fail_process(what, result);
}

Command command(std::vector<std::string> argv, const fs::path& cwd = {}) {
  Command made;
  made.argv = std::move(argv);
  made.cwd = cwd;
  return made;
}

// Debian's packages, fetched and unpacked once per user into the cache: root/ and kernel/.
fs::path packages() {
  return make_once(cache_dir() / "emulator-packages", "the emulated device's packages", [](const fs::path& dir) {
    PackageLists lists;
    // The armmp metapackage names the kernel package of the day.
    const std::string meta = "linux-image-armmp:armhf";
    auto meta_version = lists.candidate(meta);
    if (!meta_version) fail("apt knows no {}: apt-get update, as root, then try again", meta);
    std::string kernel_package;
    for (const auto& alternatives : lists.depends({meta, *meta_version}))
      if (!alternatives.empty() && alternatives.front().rfind("linux-image-", 0) == 0) kernel_package = alternatives.front();
    if (kernel_package.find(':') == std::string::npos) kernel_package += ":armhf";
    std::vector<PackageVersion> wanted;
    for (std::string name : armel_packages) {
      name += ":armel";
      auto version = lists.candidate(name);
      if (!version) fail("apt knows no {}: apt-get update, as root, then try again", name);
      wanted.push_back({name, *version});
    }
    auto kernel_version = lists.candidate(kernel_package);
    if (kernel_package.empty() || !kernel_version) fail("apt knows no kernel package for {}", meta);
    wanted.push_back({kernel_package, *kernel_version});
    status("Fetching", fmt::format("the emulated device's packages: Debian's {} and {} (armel)", kernel_package,
                                   fmt::join(armel_packages, ", ")));
    const fs::path download = dir / "download";
    fs::create_directories(download);
    download_packages(wanted, download);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "kernel");
    for (const auto& entry : fs::directory_iterator(download)) {
      const bool kernel = entry.path().filename().string().find("_armhf.deb") != std::string::npos;
      unpack_deb(entry.path(), dir / (kernel ? "kernel" : "root"));
    }
    fs::remove_all(download);
  });
}

// The default mode suits files of the emulated root; the port and the known_hosts file are written
// with 0600 and init with 0755.
void write_text(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
  write_file_atomically(file, text, mode);
}

// A cpio archive (newc, owned by root) of `files` under `dir`, for the kernel's initramfs.
void make_cpio(const fs::path& dir, const std::vector<std::string>& files, const fs::path& out) {
  // The list of names sits beside the archive. Even when that is inside `dir`, as for the keys,
  // neither file gets into the archive, because cpio takes only the names listed.
  const fs::path list = out.string() + ".list";
  std::string names;
  // The order counts: the kernel unpacks entries one by one and does not create missing parents,
  // so a folder must come before what it holds.
  for (const auto& file : files) names += file + "\n";
  write_text(list, names);
  // The shell is there for the redirection. The output path is passed as $0 instead of being
  // pasted into the script, so spaces or quotes in it do no harm. --owner makes root the owner
  // without running as root.
  Command cpio = command({"sh", "-c", "exec cpio -o -H newc --owner=0:0 --quiet > \"$0\"", out.string()}, dir);
  cpio.stdin_file = list;
  run_checked(cpio, "cpio");
  fs::remove(list);
}

// The base of its root: the packages, and what the kernel starts and how init keeps
// dropbear running. No key is in it.
// With the glibc of an old device, its C library takes the place of Debian's, whose own
// is kept for dropbear alone (a copy of it that names that loader and folder), and the old device's host
// program takes the place of Debian's, which need a newer glibc.
fs::path base_cpio(const fs::path& packages_dir, const std::optional<Glibc>& glibc) {
  const fs::path old = glibc ? old_device(*glibc) : fs::path();
  // Named for what it is made from: the packages, the old device (itself named for its
  // content) and this program, which writes its init and settings; a change to any of them
  // makes a new one.
  std::error_code no_link;
  const std::string made_from = packages_dir.string() + "\n" + (glibc ? fs::read_symlink(old, no_link).string() : "") +
                                "\n" + file_content("/proc/self/exe");
  const std::string name = (glibc ? "emulator-base-glibc-" + glibc->text() : std::string("emulator-base")) + "-" +
                           content_key(made_from);
  return make_once(cache_dir() / name, "the emulated device's root", [&](const fs::path& dir) {
    const fs::path root = dir / "root";
    run_checked(command({"cp", "-a", (packages_dir / "root").string(), root.string()}), "copying the packages");
    std::string dropbear = "/usr/sbin/dropbear";
    if (glibc) {
      const fs::path sshd_libs = root / "opt/rustload-sshd";
      fs::create_directories(sshd_libs);
      for (const char* libs : {"lib/arm-linux-gnueabi", "usr/lib/arm-linux-gnueabi"})
        for (const auto& entry : fs::directory_iterator(root / libs))
          if (entry.is_regular_file() || entry.is_symlink())
            fs::copy(entry.path(), sshd_libs / entry.path().filename(), fs::copy_options::copy_symlinks | fs::copy_options::skip_existing);
      // A copy of dropbear that loads Debian's glibc from there, also when it runs itself
      // again for each connection.
      fs::copy_file(root / "usr/sbin/dropbear", sshd_libs / "dropbear");
      run_checked(command({"patchelf", "--set-interpreter", "/opt/rustload-sshd/ld-linux.so.3", "--force-rpath",
                           "--set-rpath", "/opt/rustload-sshd", (sshd_libs / "dropbear").string()}),
                  "patchelf on dropbear");
      dropbear = "/opt/rustload-sshd/dropbear";
      fs::remove(root / "usr/sbin/dropbear");  // it needs Debian's glibc: no host of the old one
      for (const auto& entry : fs::directory_iterator(old / "lib")) {
        const fs::path target = root / "lib/arm-linux-gnueabi" / entry.path().filename();
        std::error_code ignored;
        fs::remove(target, ignored);
        fs::remove(root / "usr/lib/arm-linux-gnueabi" / entry.path().filename(), ignored);
        fs::copy(entry.path(), target, fs::copy_options::copy_symlinks);
      }
      for (const char* program : {"dbclient", "dropbearconvert", "dropbearkey"}) fs::remove(root / "usr/bin" / program);
      fs::copy_file(old / "hosts/device_host", root / "usr/bin/device_host");
    }
    for (const char* sub : {"proc", "sys", "dev", "tmp", "data", "root", "etc/dropbear", "modules"})
      fs::create_directories(root / sub);
    fs::permissions(root / "root", fs::perms::owner_all);
    fs::permissions(root / "tmp", fs::perms(01777));
    fs::remove(root / "bin/sh");
    fs::create_symlink("busybox", root / "bin/sh");
    fs::path modules;
    for (const auto& entry : fs::directory_iterator(packages_dir / "kernel/lib/modules")) modules = entry.path() / "kernel";
    // The virtio network card's drivers, in the order they need each other.
    for (const char* module : {"drivers/virtio/virtio_mmio", "net/core/failover", "drivers/net/net_failover", "drivers/net/virtio_net"})
      fs::copy_file(modules / (std::string(module) + ".ko"), root / "modules" / (fs::path(module).filename().string() + ".ko"));
    write_text(root / "init", R"(#!/bin/sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in virtio_mmio failover net_failover virtio_net; do insmod /modules/$module.ko; done
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
ip route add default via 10.0.2.2
exec /bin/busybox init
)", fs::perms(0755));
    write_text(root / "etc/inittab", "::sysinit:/bin/hostname emulator\n"
                                     "::respawn:" + dropbear + " -F -E -s -p 22 -r /etc/dropbear/dropbear_ed25519_host_key\n"
                                     "::shutdown:/bin/umount -a -r\n");
    write_text(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_text(root / "etc/group", "root:x:0:\n");
    write_text(root / "etc/shells", "/bin/sh\n");
    write_text(root / "etc/os-release", "PRETTY_NAME=\"rustload's emulated device (Debian 12 armel packages)\"\n"
                                        "NAME=\"emulator\"\nID=rustload-emulator\nID_LIKE=debian\nVERSION_ID=12\n");
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      files.push_back(it->path().lexically_relative(root).string());
    make_cpio(root, files, dir / "base.cpio");
    fs::remove_all(root);
  }) / "base.cpio";
}

// Gives the pid when the file holds a number and that process is still this state folder's qemu;
// otherwise nullopt, so callers can treat a missing, damaged or stale file as "not running".
std::optional<pid_t> running_pid(const fs::path& state) {
  const std::string text = read_line(state / "qemu.pid");
  // Digits alone may pass, since the text becomes part of a /proc path and is handed to stoi.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const pid_t pid = std::stoi(text);
  // Only our own qemu: the pid file may be stale and the number reused.
  std::ifstream cmdline("/proc/" + text + "/cmdline", std::ios::binary);
  // The arguments in cmdline are separated by NUL bytes, which a std::string can hold. start()
  // passes this full path after -pidfile, so finding it identifies our qemu; a process that is
  // gone gives an empty string and no match.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args.find((state / "qemu.pid").string()) == std::string::npos) return std::nullopt;
  return pid;
}

// Start, the wait loop and status all build the target here, so they use the same client key and
// the same pinned host key.
SshTarget target_of(const fs::path& state, int port) {
  SshTarget target = parse_ssh_url(fmt::format("ssh://root@127.0.0.1:{}", port));
  target.key = (state / "id_ed25519").string();
  target.known_hosts = (state / "known_hosts").string();
  return target;
}

// Runs "true" on the device, so success means that the login, the key and the host key check
// worked. An open port would prove less: qemu itself listens on the host side, before dropbear is
// up in the guest.
bool answers(const SshTarget& target) {
  Command probe;
  probe.argv = ssh_argv(target, "true", 1);
  probe.out = probe.err = Command::Output::discard;
  return run(probe).ok();
}

void stop(const fs::path& state, const std::string& name, bool quiet) {
  auto pid = running_pid(state);
  if (!pid) {
    if (!quiet) statusf("Stopped", "the emulated device {} was not running", name);
  } else {
    kill(*pid, SIGTERM);
    for (int i = 0; i < 50 && fs::exists("/proc/" + std::to_string(*pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists("/proc/" + std::to_string(*pid))) kill(*pid, SIGKILL);
    if (!quiet) statusf("Stopped", "the emulated device {} (qemu {})", name, *pid);
  }
  std::error_code ignored;
  fs::remove(state / "qemu.pid", ignored);
}

// Whether qemu could listen on 127.0.0.1:PORT now: a listening socket there says no; the
// closed connections of an earlier run (TIME_WAIT) do not, since qemu binds with
// SO_REUSEADDR as this probe does.
bool port_is_free(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return bound;
}

// Ports to try for a new device: below the kernel's range for the local ends of outgoing
// connections (ip_local_port_range), which every ssh client on the machine draws from, and
// at random, seeded per process, so that two users or checkouts do not try the same first.
std::vector<int> fresh_ports(int count) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range >> low) {}
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()) ^
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(first, last);
  std::vector<int> ports;
  while (static_cast<int>(ports.size()) < count)
    if (const int port = pick(random); port_is_free(port)) ports.push_back(port);
  return ports;
}

struct StartOptions {
  std::string name = "emulator";
  int port = 0;
  int wait_seconds = 120;
  std::string launcher;
  std::string glibc;  // the glibc of the old device it takes, or empty: Debian 12's
};

int start(const StartOptions& options) {
  const std::optional<Glibc> glibc = options.glibc.empty() ? std::nullopt : std::optional(parse_glibc(options.glibc, "--glibc "));
  const fs::path state = state_dir(options.name);
  // Checked first, as deploy --launcher checks it: also when the device runs already.
  const fs::path launcher = options.launcher.empty() ? layout().armel_file("librustload.so") : fs::path(options.launcher);
  check_launcher_file(launcher);
  // One start at a time: holding this, a qemu that does not answer is one an earlier start,
  // stopped half way, left behind.
  const FileLock starting(state / "start.lock", "the emulated device's start");
  if (auto pid = running_pid(state)) {
    const std::string port = read_line(state / "port");
    if (!port.empty() && answers(target_of(state, std::stoi(port)))) {
      statusf("Running", "the emulated device (qemu {}), already: ssh://root@127.0.0.1:{}", *pid, port);
      fmt::print("ssh://root@127.0.0.1:{}\n", port);
      return exit_ok;
    }
    notef("qemu {} of an earlier start of the emulated device {} that did not finish does not answer SSH: it is stopped, and the device started "
          "again",
          *pid, options.name);
    stop(state, options.name, true);
  }

  if (const std::string fix = emulator_setup_fix(); !fix.empty()) fail("the emulated device cannot be started here: {}", fix);
  const fs::path packages_dir = packages();
  const fs::path base = base_cpio(packages_dir, glibc);
  fs::path kernel;
  for (const auto& entry : fs::directory_iterator(packages_dir / "kernel/boot"))
    if (entry.path().filename().string().rfind("vmlinuz-", 0) == 0) kernel = entry.path();
  if (kernel.empty()) fail("{} holds no kernel: remove that folder to fetch it again", printable((packages_dir / "kernel").string()));

  // Its keys, made once and kept: the client key, and its host key (made with ssh-keygen,
  // converted for dropbear by dropbearconvert under qemu-arm).
  if (!fs::exists(state / "id_ed25519"))
    run_checked(command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rustload-emulator", "-f", (state / "id_ed25519").string()}),
                "ssh-keygen");
  if (!fs::exists(state / "dropbear_host_key")) {
    std::error_code ignored;
    fs::remove(state / "host_key", ignored);
    fs::remove(state / "host_key.pub", ignored);
    run_checked(command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "emulator", "-f", (state / "host_key").string()}),
                "ssh-keygen");
    run_checked(command({"qemu-arm", "-L", (packages_dir / "root").string(), (packages_dir / "root/usr/lib/dropbear/dropbearconvert").string(),
                         "openssh", "dropbear", (state / "host_key").string(), (state / "dropbear_host_key").string()}),
                "dropbearconvert under qemu-arm");
    fs::permissions(state / "dropbear_host_key", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The part of its initramfs that holds its keys and the launcher, readable by us alone.
  {
    TemporaryDir boot(state, "boot");
    const fs::path root = boot.path();
    fs::create_directories(root / "root/.ssh");
    fs::create_directories(root / "etc/dropbear");
    fs::create_directories(root / "usr/lib/arm-linux-gnueabi");
    fs::permissions(root / "root", fs::perms::owner_all);
    fs::permissions(root / "root/.ssh", fs::perms::owner_all);
    fs::copy_file(state / "id_ed25519.pub", root / "root/.ssh/authorized_keys");
    fs::permissions(root / "root/.ssh/authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(state / "dropbear_host_key", root / "etc/dropbear/dropbear_ed25519_host_key");
    fs::copy_file(launcher, root / "usr/lib/arm-linux-gnueabi/librustload.so");
    fs::permissions(root / "usr/lib/arm-linux-gnueabi/librustload.so", fs::perms(0644));
    make_cpio(root, {"root", "root/.ssh", "root/.ssh/authorized_keys", "etc", "etc/dropbear",
                     "etc/dropbear/dropbear_ed25519_host_key", "usr", "usr/lib", "usr/lib/arm-linux-gnueabi",
                     "usr/lib/arm-linux-gnueabi/librustload.so"},
              root / "keys.cpio");
    // The kernel unpacks one archive after the other: the keys land on the base root.
    const fs::path initrd = state / "initrd.cpio";
    std::error_code ignored;
    fs::remove(initrd, ignored);
    Command cat = command({"sh", "-c", "umask 077 && cat \"$0\" \"$1\" > \"$2\"", base.string(), (root / "keys.cpio").string(), initrd.string()});
    run_checked(cat, "making the initramfs");
  }

  // Its port: the one it had, unless taken (or another is given); else a free one.
  std::vector<int> ports;
  if (options.port) ports.push_back(options.port);
  else if (const std::string kept = read_line(state / "port"); !kept.empty() && port_is_free(std::stoi(kept))) ports.push_back(std::stoi(kept));
  if (!options.port)
    for (int fresh : fresh_ports(5)) ports.push_back(fresh);
  int port = 0;
  for (int candidate : ports) {
    Command qemu = command({"qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-accel", "tcg,tb-size=64", "-smp", "1",
                            "-kernel", kernel.string(), "-initrd", (state / "initrd.cpio").string(),
                            "-append", "console=ttyAMA0 panic=1", "-display", "none", "-monitor", "none",
                            "-serial", "file:" + (state / "console.log").string(), "-no-reboot",
                            "-netdev", fmt::format("user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{}-:22", candidate),
                            "-device", "virtio-net-device,netdev=net0", "-daemonize", "-pidfile", (state / "qemu.pid").string()});
    qemu.err = Command::Output::capture;
    Result started = run(qemu);
    if (started.ok()) {
      port = candidate;
      break;
    }
    if (started.err.find("host forwarding") == std::string::npos)
      fail("qemu-system-arm did not start: {}", printable(started.err.substr(0, started.err.find('\n'))));
  }
  if (!port) fail("no free port on 127.0.0.1 for the emulated device (tried {})", fmt::join(ports, ", "));
  const std::string kept_port = read_line(state / "port");
  write_text(state / "port", std::to_string(port) + "\n", fs::perms(0600));
  // Its host key, pinned for this device alone.
  write_text(state / "known_hosts", fmt::format("[127.0.0.1]:{} {}\n", port, read_line(state / "host_key.pub").substr(0, read_line(state / "host_key.pub").rfind(' '))),
             fs::perms(0600));

  const SshTarget target = target_of(state, port);
  const auto began = std::chrono::steady_clock::now();
  status("Booting", fmt::format("the emulated device on 127.0.0.1:{} (qemu {})", port, read_line(state / "qemu.pid")));
  while (!answers(target)) {
    if (!running_pid(state)) fail("the emulated device stopped while booting (its console: {})", printable((state / "console.log").string()));
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(options.wait_seconds)) {
      stop(state, options.name, true);
      fail("SSH did not answer within {} s (its console: {})", options.wait_seconds, printable((state / "console.log").string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  statusf("Running", "SSH answered {} ms after qemu started", answered);
  if (!options.port && !kept_port.empty() && kept_port != std::to_string(port)) notef("port {} was taken: the device emulator now uses port {}", kept_port, port);

  // Registered as the device `emulator`, with its own key and pinned host key.
  ReadRequest request;
  request.name = options.name;
  request.from = target.url;
  request.ssh_key = target.key;
  request.ssh_known_hosts = target.known_hosts;
  request.print_summary = false;
  try {
    add_device(request);
  } catch (...) {
    stop(state, options.name, true);
    throw;
  }
  statusf("Registered", "as the device {} (rustload device show {})", options.name, options.name);
  fmt::print("{}\n", target.url);
  return exit_ok;
}

int show_status(const std::string& name, MessageFormat format) {
  const fs::path state = state_dir(name);
  auto pid = running_pid(state);
  const std::string port = read_line(state / "port");
  const bool up = pid && !port.empty() && answers(target_of(state, std::stoi(port)));
  if (format == MessageFormat::json) {
    json_message({{"reason", "emulator-status"},
                  {"name", name},
                  {"running", pid.has_value()},
                  {"answering", up},
                  {"pid", pid ? nlohmann::json(*pid) : nlohmann::json(nullptr)},
                  {"port", port.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::stoi(port))},
                  {"address", port.empty() ? nlohmann::json(nullptr) : nlohmann::json("ssh://root@127.0.0.1:" + port)},
                  {"state", state.string()}});
  } else if (!pid) {
    fmt::print("not running{}\n", port.empty() ? "" : " (its port is " + port + ")");
  } else {
    fmt::print("running (qemu {}) on ssh://root@127.0.0.1:{}{}\n", *pid, port, up ? "" : ", not answering SSH");
  }
  return up ? exit_ok : exit_verdict;
}

}  // namespace

std::string emulator_setup_fix() {
  // Its root and kernel are Debian's armel and armhf packages, fetched through apt's lists;
  // it runs on qemu-system-arm and is reached with OpenSSH; its initramfs is made by cpio.
  std::vector<std::string> architectures;
  {
    PackageLists lists;
    for (const char* arch : {"armel", "armhf"})
      if (!lists.has_architecture(arch)) architectures.push_back(arch);
  }
  std::vector<std::string> programs;
  for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
           {"qemu-system-arm", "qemu-system-arm"}, {"cpio", "cpio"}, {"ssh", "openssh-client"}, {"ssh-keygen", "openssh-client"}})
    if (!find_program(program) && std::find(programs.begin(), programs.end(), package) == programs.end())
      programs.push_back(package);
  if (architectures.empty() && programs.empty()) return "";
  std::vector<std::string> steps;
  for (const std::string& arch : architectures) steps.push_back("dpkg --add-architecture " + arch);
  steps.push_back("apt-get update");
  if (!programs.empty()) steps.push_back(fmt::format("apt-get install --no-install-recommends {}", fmt::join(programs, " ")));
  return fmt::format("as root, run {}", fmt::join(steps, " && "));
}

void add_emulator_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("emulator", "Emulated ARM devices reached over SSH on 127.0.0.1, each registered as the "
                                                 "device of its name (default: emulator).");
  sub->require_subcommand(1);
  auto options = std::make_shared<StartOptions>();
  CLI::App* start_sub = sub->add_subcommand("start", "Starts it in the background (or names the running one); its URL goes to standard output.");
  const char* name_help = "the emulated device, also its device name: several run side by side, each with its own port, "
                          "keys and state (default: emulator)";
  start_sub->add_option("--name", options->name, name_help);
  start_sub->add_option("--port", options->port, "the port on 127.0.0.1 (default: the one it had, else a free one)")
      ->check(CLI::Range(1024, 65535));
  start_sub->add_option("--wait", options->wait_seconds, "how many seconds it may take to answer SSH (default 120)")->check(CLI::Range(1, 3600));
  start_sub->add_option("--launcher", options->launcher, "the launcher it has installed (default: the installed armel launcher)");
  start_sub->add_option("--glibc", options->glibc, "give it the glibc of the old device of 2.N, made as rustload try's are "
                                                   "(default: Debian 12's, 2.36); its host is then a program built for it");
  on_run(start_sub, [options] { return start(*options); });
  auto stop_name = std::make_shared<std::string>("emulator");
  CLI::App* stop_sub = sub->add_subcommand("stop", "Stops it.");
  stop_sub->add_option("--name", *stop_name, name_help);
  on_run(stop_sub, [stop_name] {
    stop(state_dir(*stop_name), *stop_name, false);
    return exit_ok;
  });
  auto status_name = std::make_shared<std::string>("emulator");
  auto status_format = std::make_shared<MessageFormat>(MessageFormat::human);
  CLI::App* status_sub = sub->add_subcommand("status", "Says whether it runs and answers SSH (exit 0) or not (exit 1), and on which port.");
  status_sub->add_option("--name", *status_name, name_help);
  add_message_format_option(status_sub, *status_format);
  on_run(status_sub, [status_name, status_format] { return show_status(*status_name, *status_format); });
}

}  // namespace rustload
