/*
 * Works out, from one installed glibc, which library held which versioned symbol at an earlier
 * release. GlibcHistory::read does the work once: it collects the versioned definitions of the
 * shared libraries, sorts them, marks those of libc.so.6 that a newer version replaced, and uses
 * man pages, then name families, then version definitions to tell which had moved in from another
 * library. The other methods are lookups over that result. definition_at leans on its sort order,
 * and symbols_at and library_at ask holder where a definition was at the release in question.
 */
#include "glibc_history.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>

#include "elf_file.h"

namespace check {
namespace {

// The release that merged libpthread, libdl, libutil, libanl and most of librt into libc
// (glibc's NEWS for 2.34). Symbols replaced in it by a newer version had lived elsewhere.
const Version merge_release{2, 34};

// Names such as __libpthread_version_placeholder only keep a version defined in a library whose
// functions have left, so read must not count them as functions. The suffix alone, with nothing
// before it, does not match.
bool is_placeholder(const std::string &name)
{
    const std::string suffix = "_version_placeholder";
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file that cannot be opened gives "", which man_library takes as no page.
std::string read_gzip(const std::string &path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        return "";
    std::string text;
    char buffer[8192];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    return text;
}

// What a function's man page names in its LIBRARY section: the library ("libpthread"),
// and, where it says "Before glibc X, ..." the library that held it until X.
struct ManLibrary {
    std::string library;
    std::string before_library;
    std::optional<Version> before;
};

std::optional<ManLibrary> man_library(const std::string &mandir, const std::string &name)
{
    std::string text;
    // Section 3, the library functions, goes first; section 2 is tried only when that page is
    // absent or empty.
    for (const char *section : {"3", "2"}) {
        text = read_gzip(mandir + "/man" + section + "/" + name + "." + section + ".gz");
        if (!text.empty())
            break;
    }
    if (text.compare(0, 4, ".so ") == 0) {  // a page that only points at another
        // The 4 skips ".so ", so ".so man3/x.3" leads to man3/x.3.gz under mandir. One such step
        // is followed.
        const std::string target = text.substr(4, text.find('\n') - 4);
        text = read_gzip(mandir + "/" + target + ".gz");
    }
    const size_t start = text.find("\n.SH LIBRARY\n");
    if (start == std::string::npos)
        return std::nullopt;
    // Starting one past the section's own heading keeps the search from finding that heading
    // again.
    const size_t end = text.find("\n.SH", start + 1);
    const std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);

    auto library_after = [&](size_t from) -> std::string {  // the "libX" of ".RI ( libX ..."
        const size_t open = section.find("( lib", from);
        if (open == std::string::npos)
            return "";
        // Skips "( " but keeps "lib": from "( libpthread " the result is "libpthread".
        const size_t first = open + 2;
        return section.substr(first, section.find_first_of(" \",)", first) - first);
    };
    ManLibrary m;
    m.library = library_after(0);
    if (const size_t before = section.find("Before glibc "); before != std::string::npos) {
        // 13 is the length of "Before glibc ", so "Before glibc 2.34, " yields the text "2.34".
        const size_t number = before + 13;
        m.before = parse_version(section.substr(number, section.find_first_of(",: \n", number) - number));
        // Searching from the phrase onwards passes over the section's first library and finds the
        // one named for the older releases, or "".
        m.before_library = library_after(before);
    }
    if (m.library.empty())
        return std::nullopt;
    return m;
}

// "pthread" for pthread_create, __pthread_unwind_next and _pthread_cleanup_push.
std::string stem(const std::string &name)
{
    const size_t first = name.find_first_not_of('_');
    if (first == std::string::npos)
        return name;
    return name.substr(first, name.find('_', first) - first);
}

}  // namespace

// Failure shows only in error: the history returned with it is empty or partly filled. On success
// error is left untouched.
GlibcHistory GlibcHistory::read(const std::string &libdir, const std::string &mandir, std::string &error)
{
    GlibcHistory h;
    DIR *dir = opendir(libdir.c_str());
    if (!dir) {
        error = "cannot read the toolchain's glibc in " + libdir;
        return h;
    }
    std::vector<std::string> files;
    while (dirent *entry = readdir(dir))
        if (is_glibc_library(entry->d_name) && std::string(entry->d_name).find("armhf") == std::string::npos)
            files.push_back(entry->d_name);
    closedir(dir);
    // Directory order is arbitrary; sorting makes libraries_, and the answers that depend on its
    // order, the same on each run.
    std::sort(files.begin(), files.end());
    if (std::find(files.begin(), files.end(), "libc.so.6") == files.end()) {
        error = "no libc.so.6 in " + libdir;
        return h;
    }

    for (const std::string &file : files) {
        const Library lib = read_library_file(libdir + "/" + file);
        if (lib.unreadable) {
            error = libdir + "/" + file + ": " + *lib.unreadable;
            return h;
        }
        const std::string soname = lib.soname.empty() ? file : lib.soname;
        h.libraries_.push_back(soname);
        std::vector<Version> &defined = h.defined_versions_[soname];
        for (const auto &[index, name] : lib.version_definitions)
            if (auto v = parse_version(name, "GLIBC_"))
                defined.push_back(*v);
        // newest_ is taken from the back of this list, so it must be in ascending order.
        std::sort(defined.begin(), defined.end());
        for (const Symbol &s : lib.dynamic_symbols) {
            if (!s.defined || s.version < 0 || is_placeholder(s.name))
                continue;
            const std::string version_name = check::version_name(lib, s.version);
            const auto v = parse_version(version_name, "GLIBC_");
            if (!v || s.name == version_name)
                continue;  // GLIBC_PRIVATE and the like, never for programs; a version's own name
            Definition d;
            d.library = soname;
            d.version = *v;
            d.version_name = version_name;
            d.current = !s.hidden_version;
            d.type = s.type;
            d.size = s.size;
            h.symbols_[s.name].push_back(d);
        }
    }
    // The union over all libraries; std::unique drops only neighbouring duplicates, hence the sort
    // before it.
    for (const auto &[library, defined] : h.defined_versions_)
        h.versions_.insert(h.versions_.end(), defined.begin(), defined.end());
    std::sort(h.versions_.begin(), h.versions_.end());
    h.versions_.erase(std::unique(h.versions_.begin(), h.versions_.end()), h.versions_.end());
    if (!h.defined_versions_["libc.so.6"].empty())
        h.newest_ = h.defined_versions_["libc.so.6"].back();
    // Groups each symbol's definitions by library, oldest version first. The search for replaced
    // versions compares neighbours, and definition_at takes the last match, so both need this
    // order. It must also come before pointers to the definitions are taken.
    for (auto &[name, defs] : h.symbols_)
        std::sort(defs.begin(), defs.end(), [](const Definition &a, const Definition &b) {
            return a.library != b.library ? a.library < b.library : a.version < b.version;
        });

    // The soname of "libpthread", as the man pages name it, where glibc has that library.
    auto soname_of = [&](const std::string &short_name) -> std::string {
        if (short_name.empty() || short_name == "libc")
            return "";
        // The 4 counts ".so.": "libpthread" matches libpthread.so.0 but not libpthread_db.so.1.
        for (const std::string &soname : h.libraries_)
            if (soname.compare(0, short_name.size() + 4, short_name + ".so.") == 0)
                return soname;
        return "";
    };
    // Asks whether the library still defines the version itself, not whether it has a given symbol
    // in it.
    auto defines = [&](const std::string &library, const Version &v) {
        const std::vector<Version> &defined = h.defined_versions_[library];
        return std::find(defined.begin(), defined.end(), v) != defined.end();
    };

    // The versions of libc's symbols that a newer version replaced: a move out of another
    // library, or a change of the function in libc itself. The man page tells which.
    struct Replaced {
        std::string name;
        Definition *definition;
        Version replaced_in;
    };
    std::vector<Replaced> replaced;
    // With libc.so.6 definitions at 2.4, not current, and at 2.34, the one at 2.4 is recorded as
    // replaced in 2.34.
    for (auto &[name, defs] : h.symbols_)
        for (size_t i = 0; i + 1 < defs.size(); ++i)
            if (defs[i].library == "libc.so.6" && defs[i + 1].library == "libc.so.6" && !defs[i].current)
                replaced.push_back({name, &defs[i], defs[i + 1].version});
    // One well-known page serves as a probe for the whole directory. Without replaced versions no
    // page is needed, so none is asked for.
    if (!replaced.empty() && !man_library(mandir, "pthread_create")) {
        error = "no man pages in " + mandir + " (manpages-dev): their LIBRARY sections tell which library held "
                "each function before it moved into libc";
        return h;
    }

    // Keyed by the address of definitions inside symbols_, so those vectors must not grow or be
    // reordered until the loop below is done.
    std::map<const Definition *, std::string> from_man;
    std::map<std::string, std::set<std::string>> stem_libraries;  // stem -> libraries its pages name
    for (const Replaced &r : replaced) {
        const std::string &name = r.name;
        // Set for a change within libc too; only a moved_from beside it makes it a move.
        r.definition->moved_in = r.replaced_in;
        const auto man = man_library(mandir, name);
        if (!man)
            continue;
        std::string library = soname_of(man->library);
        // For "Before glibc 2.34" with libpthread, a definition of version 2.4 belongs to
        // libpthread, while one of 2.34 keeps the library the page names first.
        if (man->before && !man->before_library.empty() && r.definition->version < *man->before)
            library = soname_of(man->before_library);
        // libc is recorded as well, so a family whose pages disagree has more than one entry and
        // settles nothing below.
        stem_libraries[stem(name)].insert(library.empty() ? "libc.so.6" : library);
        if (!library.empty() && defines(library, r.definition->version))
            from_man[r.definition] = library;
    }
    for (auto &[name, defs] : h.symbols_) {
        for (Definition &d : defs) {
            if (!d.moved_in)
                continue;
            if (auto it = from_man.find(&d); it != from_man.end()) {
                d.moved_from = it->second;
                continue;
            }
            if (man_library(mandir, name))
                continue;  // its page says libc
            // No page of its own: the library that the pages of its family all name...
            if (auto it = stem_libraries.find(stem(name)); it != stem_libraries.end() && it->second.size() == 1 &&
                *it->second.begin() != "libc.so.6" && defines(*it->second.begin(), d.version)) {
                d.moved_from = *it->second.begin();
                continue;
            }
            // ...or, for what the merge replaced, the one merged library that had its version.
            if (*d.moved_in != merge_release)
                continue;
            std::vector<std::string> candidates;
            for (const std::string &library : h.libraries_)
                if (library != "libc.so.6" && library != "libm.so.6" && library.compare(0, 3, "ld-") != 0 &&
                    defines(library, d.version))
                    candidates.push_back(library);
            // With several candidates moved_from stays empty, and holder goes on answering
            // libc.so.6.
            if (candidates.size() == 1)
                d.moved_from = candidates.front();
        }
    }
    return h;
}

const GlibcHistory::Definition *GlibcHistory::definition_at(const std::vector<Definition> &defs,
                                                           const std::string &library, const Version &at) const
{
    const Definition *best = nullptr;
    bool current = false;
    for (const Definition &d : defs) {
        if (d.library != library)
            continue;
        current = current || d.current;
        if (d.version <= at)
            best = &d;
    }
    return current ? best : nullptr;  // kept only for old programs: nothing links to it
}

// A definition moved from libpthread.so.0 in 2.34 is held there at 2.31, and by libc.so.6 from
// 2.34 on.
std::string GlibcHistory::holder(const Definition &d, const Version &at) const
{
    return !d.moved_from.empty() && d.moved_in && at < *d.moved_in ? d.moved_from : d.library;
}

std::vector<GlibcSymbol> GlibcHistory::symbols_at(const Version &at) const
{
    std::vector<GlibcSymbol> out;
    for (const auto &[name, defs] : symbols_) {
        for (const std::string &library : libraries_) {
            if (const Definition *d = definition_at(defs, library, at))
                out.push_back({name, d->version_name, holder(*d, at), d->type, d->size});
        }
    }
    return out;
}

std::map<std::string, std::vector<std::string>> GlibcHistory::version_names_at(const Version &at) const
{
    std::map<std::string, std::set<Version>> versions;
    for (const auto &[library, defined] : defined_versions_)
        for (const Version &v : defined)
            if (v <= at)
                versions[library].insert(v);
    // Dereferencing the parsed version is sound because read stores only definitions whose version
    // name parsed with this same prefix.
    for (const GlibcSymbol &s : symbols_at(at))
        versions[s.library].insert(*parse_version(s.version, "GLIBC_"));
    std::map<std::string, std::vector<std::string>> names;
    for (const auto &[library, set] : versions)
        for (const Version &v : set)
            names[library].push_back("GLIBC_" + version_text(v));
    return names;
}

// Several libraries may define the same name and version; taken_from wins if it is among the
// holders, otherwise the first in library order. The release only decides the holder and does not
// filter out newer versions.
std::optional<std::string> GlibcHistory::library_at(const std::string &name, const std::string &version,
                                                   const Version &at, const std::string &taken_from) const
{
    const auto it = symbols_.find(name);
    if (it == symbols_.end())
        return std::nullopt;
    std::optional<std::string> first;
    for (const Definition &d : it->second) {
        if (d.version_name != version)
            continue;
        const std::string held_by = holder(d, at);
        if (held_by == taken_from)
            return held_by;
        if (!first)
            first = held_by;
    }
    return first;
}

// Lists older, hidden versions too, under the library whose file defines them now rather than an
// earlier holder.
std::vector<GlibcSymbol> GlibcHistory::definitions() const
{
    std::vector<GlibcSymbol> out;
    for (const auto &[name, defs] : symbols_)
        for (const Definition &d : defs)
            out.push_back({name, d.version_name, d.library, d.type, d.size});
    return out;
}

std::optional<GlibcSymbol> GlibcHistory::first_version(const std::string &name) const
{
    const auto it = symbols_.find(name);
    if (it == symbols_.end())
        return std::nullopt;
    const Definition *first = nullptr;
    // The definitions are sorted by library first, so the lowest version need not be at the front.
    // On a tie the earlier library stays.
    for (const Definition &d : it->second)
        if (!first || d.version < first->version)
            first = &d;
    return GlibcSymbol{name, first->version_name, first->library, first->type, first->size};
}

}  // namespace check
