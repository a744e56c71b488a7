// Where each of glibc's symbols lived at an older glibc, read from the toolchain's own
// armel glibc. That glibc keeps every version a symbol ever had (pthread_create@GLIBC_2.4
// beside pthread_create@@GLIBC_2.34), so it tells which versions existed at a release;
// the man pages' LIBRARY sections and the placeholder libraries glibc keeps for the ones it
// merged into libc tell which library held an older version before it moved.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device.h"

namespace check {

struct GlibcSymbol {
    std::string name;
    std::string version;       // "GLIBC_2.4"
    std::string library;       // the library that held it at that glibc: "libpthread.so.0"
    unsigned char type = 0;    // STT_FUNC, STT_OBJECT, ...
    uint64_t size = 0;
};

class GlibcHistory {
public:
    // Reads glibc's libraries in `libdir` (the toolchain's, for example
    // /usr/arm-linux-gnueabi/lib) and the man pages under `mandir`. Sets `error`, one
    // line, when either cannot be read.
    static GlibcHistory read(const std::string &libdir, const std::string &mandir, std::string &error);

    // The toolchain's own glibc: the newest GLIBC_x.y its libc.so.6 defines.
    const Version &newest() const { return newest_; }
    // Every GLIBC_x.y that some library defines, oldest first: the releases that added symbols.
    const std::vector<Version> &versions() const { return versions_; }
    // The libraries, by soname.
    const std::vector<std::string> &libraries() const { return libraries_; }

    // What a program linked for glibc `at` can bind: each symbol at its newest version no
    // newer than `at`, in the library that held it then. Versions kept only for programs
    // linked long ago (no default version any more) are left out.
    std::vector<GlibcSymbol> symbols_at(const Version &at) const;
    // The version names each library defined at `at`, oldest first.
    std::map<std::string, std::vector<std::string>> version_names_at(const Version &at) const;

    // The library that held `name` at `version` on a device of glibc `at`, or nothing when
    // the toolchain's glibc has no such symbol at that version. glibc defines some symbols
    // in two libraries at once (libBrokenLocale.so.1 overrides libc's __ctype_get_mb_cur_max,
    // libm.so.6 has libc's frexp): `taken_from` is the answer whenever it held one of them.
    std::optional<std::string> library_at(const std::string &name, const std::string &version, const Version &at,
                                          const std::string &taken_from) const;
    // Every symbol the toolchain's glibc defines, at each of its versions (those kept only
    // for old programs too), in the library that defines it there.
    std::vector<GlibcSymbol> definitions() const;
    // The oldest version at which some library defines `name`, with that library.
    std::optional<GlibcSymbol> first_version(const std::string &name) const;

private:
    struct Definition {
        std::string library;        // where the toolchain's glibc defines it
        Version version;
        std::string version_name;
        bool current = false;       // a default version, not one kept for old programs
        unsigned char type = 0;
        uint64_t size = 0;
        std::string moved_from;     // the library that held this version before it moved
        std::optional<Version> moved_in;  // the release whose newer version replaced it
    };
    std::map<std::string, std::vector<Definition>> symbols_;  // by name, each oldest first
    std::map<std::string, std::vector<Version>> defined_versions_;  // by library
    std::vector<std::string> libraries_;
    std::vector<Version> versions_;
    Version newest_;

    const Definition *definition_at(const std::vector<Definition> &defs, const std::string &library,
                                    const Version &at) const;
    std::string holder(const Definition &d, const Version &at) const;
};

}  // namespace check
