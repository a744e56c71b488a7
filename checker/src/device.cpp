/*
 * Builds the Device that libraries are checked against: a sysroot, its library folders, a glibc
 * version and where that version came from. describe_device works from a sysroot and an optional
 * stated version; describe_device_folder calls it on the folder's root and then puts the recorded
 * values on top. Failures come back through error, which describe_device never clears, so it must
 * be passed in empty and looked at before the Device is used.
 */
#include "device.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "elf_file.h"
#include "record.h"

#ifndef RUSTLOAD_CHECK_TOOLCHAIN_SYSROOT
#define RUSTLOAD_CHECK_TOOLCHAIN_SYSROOT "/usr/arm-linux-gnueabi"
#endif

namespace check {

std::optional<Version> parse_version(const std::string &text, const std::string &prefix)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    Version v;
    size_t pos = prefix.size();
    while (true) {
        size_t end = pos;
        // Six digits at most are taken for a part, which keeps stoul in range. A seventh is then
        // met where a dot is required, so the whole text is refused.
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos < 6)
            ++end;
        if (end == pos)
            return std::nullopt;
        v.push_back(static_cast<unsigned>(std::stoul(text.substr(pos, end - pos))));
        if (end == text.size())
            break;
        if (text[end] != '.')
            return std::nullopt;
        pos = end + 1;
    }
    // GLIBC_2.3.4 gives {2, 3, 4}; GLIBC_2 is refused here, while GLIBC_PRIVATE already failed
    // above for want of a digit.
    if (v.size() < 2 || v.size() > 3)
        return std::nullopt;
    return v;
}

std::string version_text(const Version &v)
{
    std::string s;
    for (unsigned part : v)
        s += (s.empty() ? "" : ".") + std::to_string(part);
    return s;
}

int compare_versions(const Version &a, const Version &b)
{
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const unsigned x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Folders given for the device replace the default list entirely. The order matters:
// describe_device takes the first folder that holds libc.so.6.
std::vector<std::string> Device::library_dirs() const
{
    if (!device_library_dirs.empty()) {
        std::vector<std::string> dirs;
        for (const std::string &dir : device_library_dirs)
            dirs.push_back(sysroot + dir);
        return dirs;
    }
    return {sysroot + "/lib/arm-linux-gnueabi", sysroot + "/usr/lib/arm-linux-gnueabi", sysroot + "/lib",
            sysroot + "/usr/lib"};
}

std::string Device::on_host(const std::string &device_path) const
{
    return device_path.empty() || device_path[0] != '/' ? device_path : sysroot + device_path;
}

std::optional<Version> newest_defined(const Library &library, const std::string &prefix)
{
    std::optional<Version> newest;
    for (const auto &[index, name] : library.version_definitions)
        if (auto v = parse_version(name, prefix); v && (!newest || compare_versions(*v, *newest) > 0))
            newest = v;
    return newest;
}

std::string toolchain_sysroot() { return RUSTLOAD_CHECK_TOOLCHAIN_SYSROOT; }

bool is_glibc_library(const std::string &name)
{
    static const char *const names[] = {"libc.so.6",      "libm.so.6",       "libpthread.so.0", "libdl.so.2",
                                        "librt.so.1",     "libresolv.so.2",  "libutil.so.1",    "libanl.so.1",
                                        "libnsl.so.1",    "libBrokenLocale.so.1", "libthread_db.so.1",
                                        "libc_malloc_debug.so.0", "ld-linux.so.3", "ld-linux-armhf.so.3"};
    // For a bare name rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept.
    const std::string base = name.substr(name.rfind('/') + 1);
    return std::find(std::begin(names), std::end(names), base) != std::end(names);
}

Device describe_device(const std::optional<std::string> &sysroot, const std::optional<Version> &glibc,
                       std::string &error)
{
    Device device;
    device.default_sysroot = !sysroot;
    device.sysroot = sysroot ? *sysroot : toolchain_sysroot();
    while (device.sysroot.size() > 1 && device.sysroot.back() == '/')
        device.sysroot.pop_back();
    struct stat st;
    if (stat(device.sysroot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the sysroot " + device.sysroot + " is not a folder";
        return device;
    }
    // With a stated version, or no sysroot given, libc.so.6 is not read at all.
    if (glibc || !sysroot) {
        device.glibc = glibc ? *glibc : default_glibc;
        device.glibc_from = glibc ? "--glibc" : "the default";
        device.glibc_stated = true;
        return device;
    }
    // The device's glibc is the newest GLIBC_x.y its libc.so.6 defines.
    for (const std::string &dir : device.library_dirs()) {
        const std::string path = dir + "/libc.so.6";
        if (stat(path.c_str(), &st) != 0)
            continue;
        device.glibc = newest_defined(read_library_file(path), "GLIBC_");
        if (device.glibc)
            device.glibc_from = path;
        // The first libc.so.6 found decides, even when it yields no version; glibc then stays
        // empty.
        break;
    }
    return device;
}

Device describe_device_folder(const std::string &dir, std::string &error)
{
    // The record rustload device add writes, read by the one reader the tool reads it with.
    const DeviceRecord record = read_device_record(dir, error);
    if (!error.empty())
        return {};
    // This checks that root is a folder; any glibc it reads there is replaced by the recorded one
    // below.
    Device device = describe_device(dir + "/root", std::nullopt, error);
    if (!error.empty())
        return device;
    device.folder = dir;
    // Only absolute paths are kept, because library_dirs joins them to the sysroot without adding
    // a slash. If none remain, the default folders apply.
    for (const std::string &d : record.libdirs)
        if (!d.empty() && d[0] == '/')
            device.device_library_dirs.push_back(d);
    device.glibc = parse_version(record.glibc);
    device.glibc_from = dir + "/device.toml";
    return device;
}

}  // namespace check
