// rustload-check: tells, on the build machine, whether application libraries will load
// and start on the device, and why not.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "report.h"

namespace {

constexpr int usage_error = 2;
// ARM EABI came with glibc 2.4: no device of EABI 5 has an older one.
const check::Version first_eabi_glibc{2, 4};

const char usage[] =
    "usage: rustload-check [--sysroot DIR] [--glibc VERSION] [--json] LIBRARY...\n"
    "       rustload-check --version\n"
    "  --sysroot DIR    a copy of the device's root (its lib and usr/lib); default: the ARM toolchain's own\n"
    "  --glibc VERSION  the device's glibc, such as 2.28, over the one found in the sysroot\n"
    "  --json           one JSON document instead of lines\n"
    "Exit status: 0 every library will start on the device, 1 one will not, 2 bad usage.\n";

int bad_usage(const std::string &why)
{
    std::cerr << "rustload-check: " << why << '\n' << usage;
    return usage_error;
}

}  // namespace

int main(int argc, char **argv)
{
    std::optional<std::string> sysroot;
    std::optional<check::Version> glibc;
    bool json = false;
    std::vector<std::string> libraries;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            libraries.push_back(arg);
            continue;
        }
        // --name VALUE or --name=VALUE
        auto value_of = [&](const std::string &name, std::optional<std::string> &value) {
            if (arg == name) {
                if (i + 1 >= argc)
                    return false;
                value = argv[++i];
                return true;
            }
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
        } else if (value_of("--sysroot", value)) {
            sysroot = value;
        } else if (value_of("--glibc", value)) {
            glibc = check::parse_version(*value);
            if (!glibc)
                return bad_usage("--glibc wants a version such as 2.28, not '" + *value + "'");
            if (check::compare_versions(*glibc, first_eabi_glibc) < 0)
                return bad_usage("--glibc " + *value + " is older than 2.4, the first glibc of ARM EABI, which every "
                                 "device of EABI 5 has at least: give 2.4 or newer, such as 2.28");
        } else if (arg == "--sysroot" || arg == "--glibc") {
            return bad_usage(arg + " wants a value");
        } else {
            return bad_usage("unknown option " + arg);
        }
    }
    if (libraries.empty())
        return bad_usage("no library given");

    std::string error;
    const check::Device device = check::describe_device(sysroot, glibc, error);
    if (!error.empty())
        return bad_usage(error);

    check::LibraryCache cache;
    std::vector<check::FileResult> results;
    bool all_start = true;
    for (const std::string &library : libraries) {
        results.push_back({library, check::check_library(library, device, cache)});
        all_start = all_start && results.back().errors() == 0;
    }
    if (json)
        check::print_json(std::cout, device, results);
    else
        check::print_text(std::cout, device, results);
    return all_start ? 0 : 1;
}
