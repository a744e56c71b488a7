// rustload-check: tells, on the build machine, whether application libraries will load
// and start on the device, and why not.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "describe.h"
#include "report.h"

namespace {

constexpr int usage_error = 2;
// ARM EABI came with glibc 2.4: no device of EABI 5 has an older one.
const check::Version first_eabi_glibc{2, check::oldest_glibc_minor};

const char usage[] =
    "usage: rustload-check [--device DIR | --sysroot DIR] [--glibc VERSION] [--json] LIBRARY...\n"
    "       rustload-check --describe FILE...\n"
    "       rustload-check --version\n"
    "  --device DIR     a device folder made by rustload device add (rustload device show NAME): its libraries and its glibc\n"
    "  --sysroot DIR    a copy of the device's root (its lib and usr/lib); default: the ARM toolchain's own\n"
    "  --glibc VERSION  the device's glibc, such as 2.28, over the one found (default 2.23)\n"
    "  --describe       key=value lines on each FILE: its flavour, whether the device takes it, the newest\n"
    "                   GLIBC_ and GLIBCXX_ versions it defines (for a device's libc.so.6 and libstdc++.so.6)\n"
    "  --json           one JSON document instead of lines\n"
    "Exit status: 0 every library will start on the device, 1 one will not, 2 bad usage.\n";

// Returns the status as well as printing, so that main can end with `return bad_usage(...)`. The
// text goes to stderr, which leaves stdout to the results, the JSON document among them.
int bad_usage(const std::string &why)
{
    std::cerr << "rustload-check: " << why << '\n' << usage;
    return usage_error;
}

}  // namespace

// Reads all the options before it checks anything, so --json or --glibc may also follow the
// libraries they apply to. --help and --version are the exception: they answer as soon as they are
// met and ignore what comes after.
int main(int argc, char **argv)
{
    std::optional<std::string> sysroot, device_dir;
    std::optional<check::Version> glibc;
    bool json = false, describe = false;
    std::vector<std::string> libraries;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" everything is a file, even a name that starts with '-'. A lone "-" and an
        // empty argument count as files too, not as options.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            libraries.push_back(arg);
            continue;
        }
        // --name VALUE or --name=VALUE
        auto value_of = [&](const std::string &name, std::optional<std::string> &value) {
            // With the value as a separate argument, false is also the answer when nothing follows
            // the name; the later branch for a bare option name then reports the missing value.
            if (arg == name) {
                if (i + 1 >= argc)
                    return false;
                // Advances the loop's own index, so that the value is not read again as an option
                // or a library. Whatever follows is taken, even when it starts with '-'.
                value = argv[++i];
                return true;
            }
            // For "--glibc=2.28" the first 8 characters are compared with "--glibc=", and the
            // value is what follows them, "2.28". Nothing after the '=' gives an empty value,
            // which still counts as given.
            if (arg.compare(0, name.size() + 1, name + "=") == 0) {
                value = arg.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        std::optional<std::string> value;
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "rustload-check " RUSTLOAD_VERSION "\n";
            return 0;
        } else if (arg == "--describe") {
            describe = true;
        } else if (value_of("--sysroot", value)) {
            sysroot = value;
        } else if (value_of("--device", value)) {
            device_dir = value;
        } else if (value_of("--glibc", value)) {
            glibc = check::parse_version(*value);
            if (!glibc)
                return bad_usage("--glibc wants a version such as 2.28, not '" + *value + "'");
            if (check::compare_versions(*glibc, first_eabi_glibc) < 0)
                return bad_usage("--glibc " + *value + " is older than 2.4, the first glibc of ARM EABI, which every "
                                 "device of EABI 5 has at least: give 2.4 or newer, such as 2.28");
        } else if (arg == "--sysroot" || arg == "--glibc" || arg == "--device") {
            return bad_usage(arg + " wants a value");
        } else {
            return bad_usage("unknown option " + arg);
        }
    }
    if (libraries.empty())
        return bad_usage(describe ? "no file given" : "no library given");
    // Describing needs no device, so this comes before the device options are checked or any
    // sysroot is looked at.
    if (describe) {
        bool all_read = true;
        // The call stands to the left of &&, so each file is described even after an earlier one
        // failed.
        for (const std::string &file : libraries)
            all_read = check::describe_file(std::cout, file) && all_read;
        return all_read ? 0 : 1;
    }
    if (device_dir && sysroot)
        return bad_usage("give --device DIR or --sysroot DIR, not both");

    std::string error;
    check::Device device = device_dir ? check::describe_device_folder(*device_dir, error)
                                      : check::describe_device(sysroot, glibc, error);
    if (!error.empty())
        return bad_usage(error);
    // describe_device was handed the glibc above, but describe_device_folder takes none, so the
    // option replaces the folder's version here. All three fields change together: the version,
    // where it came from, and that it was told rather than read.
    if (device_dir && glibc) {
        device.glibc = glibc;
        device.glibc_from = "--glibc";
        device.glibc_stated = true;
    }

    // One cache serves all the libraries of a run, so it must be declared outside the loop.
    check::LibraryCache cache;
    std::vector<check::FileResult> results;
    bool all_start = true;
    for (const std::string &library : libraries) {
        // The results are kept until all libraries are checked, because --json prints one document
        // for the whole run. An error in one library does not stop the check of the next.
        results.push_back({library, check::check_library(library, device, cache)});
        all_start = all_start && results.back().errors() == 0;
    }
    if (json)
        check::print_json(std::cout, device, results);
    else
        check::print_text(std::cout, device, results);
    return all_start ? 0 : 1;
}
