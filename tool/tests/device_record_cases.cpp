// The device record and the kinds of device made from it, by a table of cases: each
// device.toml as a user may have it (written by device add, edited, cut short), what kind
// of device it makes and with which glibc, or the one line that refuses it. Then the record
// written and read back whole, and the old devices, which have no record. Each case printed;
// the exit status says whether every one came out as the table says.
#include "device/device.h"
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using rustload::Failure;

struct Case {
  const char* what;
  const char* record;   // device.toml's text; nullptr: no device.toml
  const char* kind;     // the kind made, "" when refused
  const char* glibc;
  const char* refusal;  // a part of the line that refuses it (exit status 2)
};

int wrong = 0;

void say(bool right, const std::string& what, const std::string& got) {
  std::printf("%s: %s: %s\n", right ? "ok" : "WRONG", what.c_str(), got.c_str());
  wrong += !right;
}

}  // namespace

int main() {
  char home_template[] = "/tmp/device-record-cases.XXXXXX";
  const fs::path home = mkdtemp(home_template);
  setenv("RUSTLOAD_HOME", home.c_str(), 1);
  const std::string emulator_key = (home / "data/emulator/id_ed25519").string();
  const std::string emulator = "name = 'emulator'\nglibc = '2.36'\nssh_url = 'ssh://root@127.0.0.1:2222'\nssh_key = '" +
                               emulator_key + "'\n";
  const Case cases[] = {
      {"read from a folder", "name = 'lab'\nsource = '/x'\nglibc = '2.17'\nhosts = ['/bin/busybox']\n", "folder", "2.17", nullptr},
      {"read over SSH", "name = 'lab'\nglibc = '2.28'\nssh_url = 'ssh://root@192.0.2.1'\n", "ssh", "2.28", nullptr},
      {"the emulated device", emulator.c_str(), "emulator", "2.36", nullptr},
      {"a device named emulator read elsewhere is a device over SSH",
       "name = 'emulator'\nglibc = '2.28'\nssh_url = 'ssh://root@127.0.0.1:2222'\nssh_key = '/elsewhere/key'\n", "ssh",
       "2.28", nullptr},
      {"a glibc no device has", "name = 'lab'\nglibc = '9.99'\n", "", "", "glibc = \"9.99\" is not a glibc version (2.N)"},
      {"a glibc that is no number", "name = 'lab'\nglibc = '2.x'\n", "", "", "glibc = \"2.x\" is not a glibc version (2.N)"},
      {"newer than the toolchain links for", "name = 'lab'\nglibc = '2.99'\n", "", "", "glibc = \"2.99\" is not a glibc this device can have (2.4 to 2."},
      {"older than EABI", "name = 'lab'\nglibc = '2.3'\n", "", "", "glibc = \"2.3\" is not a glibc this device can have"},
      {"no glibc", "name = 'lab'\n", "", "", "gives no glibc: read the device again"},
      {"a glibc that is not a string", "name = 'lab'\nglibc = 2.23\n", "", "", "glibc is not a string"},
      {"a key given twice", "name = 'lab'\nglibc = '2.17'\nglibc = '2.28'\n", "", "", "cannot be read"},
      {"hosts that are not a list", "name = 'lab'\nglibc = '2.17'\nhosts = '/bin/sh'\n", "", "", "hosts is not a list"},
      {"no device.toml", nullptr, "", "", "is not a device folder: it has no device.toml"},
  };
  int index = 0;
  for (const Case& entry : cases) {
    const fs::path dir = home / ("device-" + std::to_string(index++));
    fs::create_directories(dir / "root");
    if (entry.record) std::ofstream(dir / "device.toml") << entry.record;
    std::string got;
    bool right = false;
    try {
      const auto device = rustload::make_device({.folder = dir});
      got = device->kind() + ", glibc " + device->glibc().text();
      right = !entry.refusal && device->kind() == entry.kind && device->glibc().text() == entry.glibc &&
              device->root() == dir / "root" && device->checker_device().sysroot == (dir / "root").string();
    } catch (const Failure& failure) {
      got = "refused (" + std::to_string(failure.status) + "): " + failure.what();
      right = entry.refusal && failure.status == 2 && std::string(failure.what()).find(entry.refusal) != std::string::npos;
    }
    say(right, entry.what, got);
  }

  // Written and read back: every field as it was, what identifies the C library included.
  rustload::DeviceRecord record;
  record.name = "lab";
  record.glibc = "2.28";
  record.libdirs = {"/lib", "/usr/lib"};
  record.hosts = {"/bin/busybox"};
  record.libc = "/lib/libc.so.6";
  record.loader = "/lib/ld-linux.so.3";
  record.libc_sha256 = std::string(64, 'a');
  record.loader_sha256 = std::string(64, 'b');
  record.os_release = "/etc/os-release";
  record.os_release_sha256 = std::string(64, 'c');
  record.ssh_url = "ssh://root@192.0.2.1";
  fs::create_directories(home / "written");
  rustload::write_device_record(home / "written", record);
  const rustload::DeviceRecord read = rustload::read_device_record(home / "written");
  say(read.name == record.name && read.glibc == record.glibc && read.libdirs == record.libdirs &&
          read.hosts == record.hosts && read.libc == record.libc && read.libc_sha256 == record.libc_sha256 &&
          read.loader_sha256 == record.loader_sha256 && read.os_release_sha256 == record.os_release_sha256 &&
          read.ssh_url == record.ssh_url,
      "written and read back", read.name + " " + read.glibc + " " + read.libc_sha256.substr(0, 8));
  {
    const auto device = rustload::make_device({.folder = home / "written"});
    const std::string guard = device->unchanged_guard("CHANGED");
    say(guard.find(record.libc_sha256) != std::string::npos && guard.find(record.loader_sha256) != std::string::npos &&
            guard.find("CHANGED") != std::string::npos,
        "a device over SSH checks its C library and loader by their sha256", guard.substr(0, 60));
  }

  // An old device: made by the tool, no record, nothing put on it.
  {
    const auto device = rustload::make_device({.glibc = rustload::Glibc{17}});
    const check::Device checked = device->checker_device();
    say(device->kind() == "old device" && device->glibc().text() == "2.17" && !device->cannot_put().empty() &&
            !device->record() && checked.default_sysroot && checked.glibc == check::Version{2, 17},
        "an old device of glibc 2.17", device->name() + "; " + device->cannot_put().substr(0, 40));
  }

  fs::remove_all(home);
  std::printf("%s\n", wrong == 0 ? "every case as the table says" : "some cases are not as the table says");
  return wrong == 0 ? 0 : 1;
}
