// The stand-in libraries rustload-cc links against for one glibc: for each of glibc's
// libraries, a file that defines exactly what that library held at that glibc, each
// symbol at its newest version no newer than it. They are only ever linked against.
#pragma once
#include <string>

#include "glibc_history.h"

namespace standins {

struct Toolchain {
    std::string gcc;             // arm-linux-gnueabi-gcc
    std::string libdir;          // the folder of its libc.so.6
    std::string libc_nonshared;  // its libc_nonshared.a
    std::string identity;        // changes when its glibc does
};

// In the stand-ins' folder: the archive that registers the destructors of C++
// thread_local objects without the loader's lock (thread_exit.c), for rustload-c++.
inline const char *const thread_exit_archive = "libthread_exit.a";

// Finds the toolchain of `gcc`; sets `error` when it has no glibc.
Toolchain find_toolchain(const std::string &gcc, std::string &error);

// The folder of stand-ins for glibc `at` (a version of history.versions()) under `cache`,
// made first when missing or made from another toolchain. Several processes may ask at
// once: each makes its own and the first to finish wins. "" and `error` on failure.
std::string ensure(const check::GlibcHistory &history, const check::Version &at, const Toolchain &toolchain,
                   const std::string &cache, std::string &error);

}  // namespace standins
