// rustload-cc: arm-linux-gnueabi-gcc (or, as rustload-c++, g++) for the device's own
// glibc. It takes the compiler's arguments plus --glibc VERSION, and links against
// stand-ins of that glibc made from the toolchain's own, so that what it links needs no
// symbol version newer than VERSION, from the libraries that held each function then.
// Compiling alone passes straight through.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "glibc_history.h"
#include "standins.h"

#ifndef RUSTLOAD_CC_BUILD_DIR
#define RUSTLOAD_CC_BUILD_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
using check::Version;

const char *usage =
    "usage: rustload-cc --glibc VERSION [arm-linux-gnueabi-gcc's arguments]...\n"
    "       rustload-cc --glibc VERSION --list-symbols\n"
    "Links for a device whose glibc is VERSION (2.4 to the toolchain's own); as rustload-c++, with g++.\n"
    "As cargo's linker: RUSTFLAGS='-C link-arg=--glibc=VERSION'.\n";

int fail(const std::string &message, int status = 2)
{
    std::cerr << "rustload-cc: " << message << "\n";
    return status;
}

// What the stand-ins are kept in: beside the binary while it lies in its build tree,
// RUSTLOAD_CC_STANDINS where set, and otherwise the user's cache.
std::string standins_cache()
{
    if (const char *dir = std::getenv("RUSTLOAD_CC_STANDINS"); dir && *dir)
        return dir;
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec).parent_path();
    if (!ec && *RUSTLOAD_CC_BUILD_DIR && self == fs::path(RUSTLOAD_CC_BUILD_DIR))
        return self / "glibc-standins";
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/rustload-cc";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.cache/rustload-cc";
    return "/tmp/rustload-cc-" + std::to_string(getuid());
}

bool only_compiles(const std::vector<std::string> &args)
{
    static const std::set<std::string> no_link{"-c", "-S", "-E", "-M", "-MM", "-fsyntax-only", "--version",
                                               "-dumpversion", "-dumpmachine", "-dumpspecs"};
    for (const std::string &a : args)
        if (no_link.count(a) || a.compare(0, 7, "-print-") == 0)
            return true;
    return false;
}

// Whether the compiler has something to work on: a file (or "-"), or what it passes to the
// linker (-l, -Wl, -Xlinker), as gcc counts them; the words after options that take a
// value of their own are not files.
bool has_input(const std::vector<std::string> &args)
{
    static const std::set<std::string> with_value{"-o", "-x", "-L", "-I", "-include", "-imacros", "-isystem",
                                                  "-idirafter", "-iquote", "-MF", "-MT", "-MQ", "-T", "-u", "-e",
                                                  "-Xassembler", "-Xpreprocessor", "--param", "-B", "-z"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (with_value.count(a)) {
            ++i;
            continue;
        }
        if (a == "-" || a.empty() || a[0] != '-' || a.compare(0, 2, "-l") == 0 || a.compare(0, 4, "-Wl,") == 0 ||
            a == "-Xlinker")
            return true;
    }
    return false;
}

// Runs the command with its standard error passed on line by line, and gives back the
// names of the undefined references the linker reported.
int run_link(const std::vector<std::string> &command, std::set<std::string> &undefined)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return fail("cannot make a pipe", 1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char *> argv;
        for (const std::string &word : command)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "rustload-cc: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(pipe_fds[1]);
    FILE *errors = fdopen(pipe_fds[0], "r");
    char *line = nullptr;
    size_t capacity = 0;
    const std::string marker = "undefined reference to `";
    while (getline(&line, &capacity, errors) > 0) {
        std::fputs(line, stderr);
        const std::string text = line;
        if (const size_t at = text.find(marker); at != std::string::npos) {
            const size_t start = at + marker.size();
            const std::string name = text.substr(start, text.find_first_of("'@", start) - start);
            undefined.insert(name);
        }
    }
    std::free(line);
    fclose(errors);
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string self = fs::path(argv[0]).filename();
    const bool cxx = self.size() >= 2 && self.compare(self.size() - 2, 2, "++") == 0;
    std::string compiler = cxx ? "arm-linux-gnueabi-g++" : "arm-linux-gnueabi-gcc";

    std::optional<std::string> glibc_text;
    bool list_symbols = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            // Our own line, then the compiler's, which build tools read to know it.
            std::cout << self << " " RUSTLOAD_VERSION " (" << compiler << " for the device's own glibc)" << std::endl;
            execlp(compiler.c_str(), compiler.c_str(), "--version", static_cast<char *>(nullptr));
            return fail("cannot run " + compiler + ": " + std::strerror(errno), 127);
        }
        if (a == "--glibc" && i + 1 < argc)
            glibc_text = argv[++i];
        else if (a.compare(0, 8, "--glibc=") == 0)
            glibc_text = a.substr(8);
        else if (a == "--list-symbols")
            list_symbols = true;
        else if (a == "--help") {
            std::cout << usage;
            return 0;
        } else
            args.push_back(a);
    }
    if (!glibc_text)
        return fail(std::string("give the device's glibc: --glibc VERSION\n") + usage);
    const auto glibc = check::parse_version(*glibc_text);
    if (!glibc || glibc->size() != 2)
        return fail("--glibc wants a glibc release such as 2.28, not '" + *glibc_text + "'");

    if (!list_symbols && only_compiles(args)) {
        args.insert(args.begin(), compiler);
        std::vector<char *> exec_argv;
        for (std::string &a : args)
            exec_argv.push_back(a.data());
        exec_argv.push_back(nullptr);
        execvp(exec_argv[0], exec_argv.data());
        return fail("cannot run " + compiler + ": " + std::strerror(errno), 127);
    }

    // A link of nothing: the linker would only say that main is undefined.
    if (!list_symbols && !has_input(args))
        return fail("fatal error: no input files: give the sources or objects to link, as to " + compiler, 1);

    std::string error;
    const standins::Toolchain toolchain = standins::find_toolchain("arm-linux-gnueabi-gcc", error);
    if (!error.empty())
        return fail(error + " (apt-get install gcc-arm-linux-gnueabi)");
    const check::GlibcHistory history = check::GlibcHistory::read(toolchain.libdir, "/usr/share/man", error);
    if (!error.empty())
        return fail(error);
    const Version first = history.versions().front();
    if (*glibc < first)
        return fail("glibc " + *glibc_text + " is older than the first glibc of ARM EABI, " +
                    check::version_text(first));
    if (history.newest() < *glibc)
        return fail("the toolchain's glibc is " + check::version_text(history.newest()) +
                    ", which cannot link for the newer glibc " + *glibc_text +
                    ": a library linked plainly with it needs nothing newer than " +
                    check::version_text(history.newest()));
    // The newest release at or below it that added symbols: 2.19 links like 2.18.
    Version node = first;
    for (const Version &v : history.versions())
        if (v <= *glibc)
            node = v;

    if (list_symbols) {
        for (const check::GlibcSymbol &s : history.symbols_at(node))
            std::cout << s.library << '\t' << s.name << '\t' << s.version << '\n';
        return 0;
    }

    const std::string dir = standins::ensure(history, node, toolchain, standins_cache(), error);
    if (dir.empty())
        return fail(error, 1);

    bool shared = false;
    for (const std::string &a : args)
        shared = shared || a == "-shared";
    std::vector<std::string> command{compiler, "-L" + dir, "-Wl,-rpath-link," + dir};
    // A library must not leave a function to whatever the host has: what the stand-ins
    // lack fails the link here, not the open on the device.
    if (shared)
        command.push_back("-Wl,-z,defs");
    command.insert(command.end(), args.begin(), args.end());
    // After the objects and before libstdc++, which g++ adds last: the destructors of a
    // C++ library's thread_local objects registered without the loader's lock, where it
    // has any, so that rust_load may wait for its threads inside a host's dlopen.
    if (cxx && shared)
        command.push_back(dir + "/" + standins::thread_exit_archive);
    std::set<std::string> undefined;
    const int status = run_link(command, undefined);
    if (status != 0) {
        for (const std::string &name : undefined) {
            const auto known = history.first_version(name);
            if (!known)
                continue;
            const auto since = check::parse_version(known->version, "GLIBC_");
            if (*glibc < *since)
                std::cerr << "rustload-cc: " << name << " came with glibc " << check::version_text(*since) << " ("
                          << known->version << ", " << known->library << "), and this is linked for glibc "
                          << *glibc_text << ": a device of glibc " << *glibc_text
                          << " does not have it. Do without it there, or link for --glibc "
                          << check::version_text(*since) << " or later\n";
            else
                std::cerr << "rustload-cc: " << name << " is in glibc " << *glibc_text
                          << ", but not for linking: only for programs linked long ago, or for glibc's own use\n";
        }
    }
    return status;
}
