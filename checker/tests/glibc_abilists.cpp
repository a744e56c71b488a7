// Checks where glibc kept each symbol (checker/src/glibc_history, read from the toolchain's
// glibc and the man pages) against glibc's own ABI lists for ARM, read from its source
// tarball: each library defines the symbols its list gives, at those versions; a library
// that defines a symbol at its newest version holds it at every release from that version
// to the toolchain's; and what glibc 2.34 moved into libc.so.6 was held before by libc.so.6
// itself or by a library that had that version.
//   glibc_abilists TARBALL LIBDIR MANDIR
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "glibc_history.h"

namespace {

using check::Version;

struct Entry {
    std::string library;  // the list's name: "libc", "ld", "libBrokenLocale"
    std::string name;
    std::string version;  // "GLIBC_2.4"
    bool operator<(const Entry &o) const
    {
        return std::tie(library, name, version) < std::tie(o.library, o.name, o.version);
    }
};

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The lists of little-endian ARM: sysdeps/unix/sysv/linux/arm/le/NAME.abilist, or where
// le/ has none, sysdeps/unix/sysv/linux/arm/NAME.abilist.
std::map<std::string, std::string> read_abilists(const std::string &tarball, std::string &error)
{
    std::map<std::string, std::string> le, common;
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, tarball.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = tarball + ": " + archive_error_string(a);
        archive_read_free(a);
        return {};
    }
    const std::string arm = "/sysdeps/unix/sysv/linux/arm/";
    archive_entry *entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const std::string path = archive_entry_pathname(entry);
        const size_t at = path.find(arm);
        if (at == std::string::npos || !ends_with(path, ".abilist")) {
            archive_read_data_skip(a);
            continue;
        }
        std::string rest = path.substr(at + arm.size());
        std::map<std::string, std::string> *into = &common;
        if (rest.compare(0, 3, "le/") == 0) {
            rest.erase(0, 3);
            into = &le;
        }
        if (rest.find('/') != std::string::npos) {  // be/, and deeper folders
            archive_read_data_skip(a);
            continue;
        }
        std::string text;
        char buffer[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        (*into)[rest.substr(0, rest.size() - 8)] = text;
    }
    archive_read_free(a);
    for (const auto &[name, text] : le)
        common[name] = text;
    if (common.empty())
        error = tarball + " holds no ABI lists for ARM";
    return common;
}

// "libc.so.6" for "libc", "ld-linux.so.3" for "ld": the toolchain's soname of a list.
std::string soname_of(const std::string &list, const std::vector<std::string> &sonames)
{
    const std::string stem = list == "ld" ? "ld-linux" : list;
    for (const std::string &soname : sonames)
        if (soname.compare(0, stem.size() + 4, stem + ".so.") == 0)
            return soname;
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: glibc_abilists TARBALL LIBDIR MANDIR\n";
        return 2;
    }
    std::string error;
    const std::map<std::string, std::string> lists = read_abilists(argv[1], error);
    if (!error.empty()) {
        std::cerr << "glibc_abilists: " << error << '\n';
        return 2;
    }
    const check::GlibcHistory history = check::GlibcHistory::read(argv[2], argv[3], error);
    if (!error.empty()) {
        std::cerr << "glibc_abilists: " << error << '\n';
        return 2;
    }
    const Version newest = history.newest();

    // Each line: VERSION NAME TYPE [SIZE]. The placeholders only keep a merged library's
    // version names, and the table leaves them out.
    std::set<Entry> listed;
    std::map<std::string, std::string> soname;
    for (const auto &[list, text] : lists) {
        soname[list] = soname_of(list, history.libraries());
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string version, name;
            if (!(words >> version >> name) || version.compare(0, 6, "GLIBC_") != 0)
                continue;
            if (ends_with(name, "_version_placeholder"))
                continue;
            listed.insert({list, name, version});
        }
    }

    int faults = 0;
    auto fault = [&](const std::string &what) {
        std::cout << "glibc_abilists: " << what << '\n';
        ++faults;
    };
    for (const char *needed : {"libc", "ld", "libm", "libpthread", "libdl", "librt", "libBrokenLocale"})
        if (!lists.count(needed) || soname[needed].empty())
            fault(std::string("no ") + needed + " in both the ABI lists and the toolchain's glibc");

    // 1. The same definitions, library by library, where the toolchain has the library.
    std::set<Entry> defined;
    for (const check::GlibcSymbol &s : history.definitions())
        for (const auto &[list, name] : soname)
            if (name == s.library)
                defined.insert({list, s.name, s.version});
    size_t compared = 0;
    for (const Entry &e : listed) {
        if (soname[e.library].empty())
            continue;  // a library the toolchain does not carry (Debian builds libcrypt apart)
        ++compared;
        if (!defined.count(e))
            fault(e.library + " lists " + e.name + "@" + e.version + ", which the table lacks");
    }
    for (const Entry &e : defined)
        if (!listed.count(e))
            fault("the table has " + e.name + "@" + e.version + " in " + soname[e.library] + ", which " + e.library +
                  ".abilist lacks");

    // 2. A library that defines a symbol at its newest version there holds it from that
    // version on, whichever other library defines it too.
    std::map<std::pair<std::string, std::string>, Version> newest_in;  // (list, name) -> version
    for (const Entry &e : listed)
        if (const auto v = check::parse_version(e.version, "GLIBC_")) {
            Version &slot = newest_in[{e.library, e.name}];
            slot = std::max(slot, *v);
        }
    size_t held = 0;
    for (const auto &[key, since] : newest_in) {
        const auto &[list, name] = key;
        if (soname[list].empty())
            continue;
        for (Version at = since; !(newest < at); ++at[1]) {
            const auto holder = history.library_at(name, "GLIBC_" + check::version_text(since), at, soname[list]);
            ++held;
            if (holder != soname[list]) {
                fault(name + "@GLIBC_" + check::version_text(since) + " at glibc " + check::version_text(at) + ": the table says " +
                      holder.value_or("nothing") + " held it, and " + list + ".abilist gives it there as its newest");
                break;
            }
        }
    }

    // 3. What libc.so.6 got at GLIBC_2.34 beside an older version: before 2.34 that older
    // version was libc's own, or lived in a library whose list still names that version
    // (the ones merged keep it as a placeholder, libresolv.so.2 with what stayed there);
    // never in libm.so.6 or the loader. From 2.34 on it is libc's.
    const Version merge{2, 34};
    std::map<std::string, std::set<std::string>> versions_of;  // list -> version names
    std::map<std::string, std::vector<std::string>> libc_versions;
    for (const auto &[list, text] : lists) {
        std::istringstream lines(text);
        std::string version;
        for (std::string line; std::getline(lines, line);)
            if (std::istringstream(line) >> version)
                versions_of[list].insert(version);
    }
    for (const Entry &e : listed)
        if (e.library == "libc")
            libc_versions[e.name].push_back(e.version);
    std::map<std::string, size_t> moved_from;
    for (const auto &[name, versions] : libc_versions) {
        if (std::find(versions.begin(), versions.end(), "GLIBC_2.34") == versions.end())
            continue;
        for (const std::string &old : versions) {
            const auto v = check::parse_version(old, "GLIBC_");
            if (!v || !(*v < merge))
                continue;
            const std::string before = history.library_at(name, old, {2, 33}, "libc.so.6").value_or("nothing");
            const std::string after = history.library_at(name, old, merge, "libc.so.6").value_or("nothing");
            bool may_have_held = before == "libc.so.6";
            for (const auto &[list, names] : versions_of)
                if (list != "libc" && list != "libm" && list != "ld" && soname[list] == before)
                    may_have_held = may_have_held || names.count(old);
            if (may_have_held)
                ++moved_from[before];
            else
                fault(name + "@" + old + " at glibc 2.33: the table says " + before +
                      " held it, which is neither libc.so.6 nor a library whose list names " + old);
            if (after != "libc.so.6")
                fault(name + "@" + old + " at glibc 2.34: the table says " + after + " held it, not libc.so.6");
        }
    }
    std::string holders;
    for (const auto &[library, count] : moved_from)
        holders += (holders.empty() ? "" : ", ") + library + " " + std::to_string(count);

    std::cout << "glibc_abilists: " << compared << " listed definitions compared, " << held
              << " (symbol, release) pairs held where listed; before 2.34, what libc.so.6 got then was held by "
              << holders << "; " << faults << " faults\n";
    return faults == 0 ? 0 : 1;
}
