/*
 * Builds, for one glibc release, a folder that the linker can search in place of the toolchain's
 * own libraries, and reuses it on later runs. find_toolchain asks the compiler where its libc lies
 * and derives an identity from that file. ensure compares this identity with the stamp in the
 * cached folder and returns at once on a match. Otherwise make fills a private folder beside it:
 * assembly and a version script per library, compilers run side by side, then the archives, the
 * libc.so script and lastly the stamp. ensure then renames the private folder into place, so the
 * paths written into the script are those of the final folder.
 */
#include "standins.h"

#include <elf.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

// Handed to posix_spawnp, so that the compiler and ar run with this process's environment.
extern char **environ;

namespace standins {
namespace {

namespace fs = std::filesystem;

// Bump when what is written changes, so that older stand-ins are made again.
const char *const format = "rustload-cc stand-ins 4";

const char *const stat_wrappers_source =
#include "stat_wrappers.inc"
    ;
const char *const thread_exit_source =
#include "thread_exit.inc"
    ;
// The wrappers above, each built where the stand-in libc lacks the function.
const char *const wrapped_functions[] = {"stat",    "fstat",   "lstat", "fstatat", "stat64",  "fstat64",
                                         "lstat64", "fstatat64", "mknod", "mknodat", "fcntl64"};

// Goes through the shell, each word in single quotes so that spaces in it survive. The exit status
// is not looked at: a command that cannot run gives an empty string.
std::string run_output(const std::vector<std::string> &command)
{
    std::string line;
    for (const std::string &word : command)
        line += "'" + word + "' ";
    FILE *pipe = popen((line + "2>/dev/null").c_str(), "r");
    if (!pipe)
        return "";
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Returns without waiting, so several builds run at once. Each pid has to go to finished_well
// once, which reaps it; -1 means nothing was started.
pid_t start(const std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// The test of pid comes first because waitpid(-1) would wait for any child and take the status of
// another build.
bool finished_well(pid_t pid)
{
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The types are written with % because @ starts a comment in ARM assembly.
std::string assembly_type(unsigned char type)
{
    switch (type) {
    case STT_OBJECT: return "%object";
    case STT_TLS: return "%tls_object";
    case STT_NOTYPE: return "%notype";
    default: return "%function";  // functions and indirect functions
    }
}

// One stand-in: its symbols as assembly, each in the node of its version.
void write_library(const std::string &dir, const std::string &soname, const std::vector<std::string> &versions,
                   const std::vector<const check::GlibcSymbol *> &symbols)
{
    std::ofstream s(dir + "/" + soname + ".s");
    std::map<std::string, std::vector<std::string>> by_version;
    for (const check::GlibcSymbol *sym : symbols) {
        by_version[sym->version].push_back(sym->name);
        // The section has to suit the symbol's type: thread-local symbols belong in a TLS section,
        // here one that takes no room in the file. A symbol of size 0 still gets 4 bytes of space,
        // so that the next label has another address, while .size keeps the recorded 0.
        const char *section = sym->type == STT_OBJECT ? ".data" : sym->type == STT_TLS ? ".tbss" : ".text";
        s << "\t.section " << section << (sym->type == STT_TLS ? ",\"awT\",%nobits" : "") << "\n"
          << "\t.globl " << sym->name << "\n\t.type " << sym->name << ", " << assembly_type(sym->type) << "\n"
          << sym->name << ":\n\t.space " << std::max<uint64_t>(sym->size, 4) << "\n\t.size " << sym->name << ", "
          << sym->size << "\n";
    }
    // Each version node names the one before it as its parent, so the order of versions matters:
    // GLIBC_2.4 then GLIBC_2.17 ends the second node with "} GLIBC_2.4;". A version without
    // symbols still gets its node.
    std::ofstream map(dir + "/" + soname + ".map");
    std::string previous;
    for (const std::string &version : versions) {
        map << version << " {\n";
        for (const std::string &name : by_version[version])
            map << "  " << name << ";\n";
        map << "}" << (previous.empty() ? "" : " " + previous) << ";\n";
        previous = version;
    }
}

bool make(const check::GlibcHistory &history, const check::Version &at, const Toolchain &toolchain,
          const std::string &final_dir, const std::string &dir, std::string &error)
{
    // by_library points into this vector, so it must stay alive and unchanged until the libraries
    // are written.
    const std::vector<check::GlibcSymbol> symbols = history.symbols_at(at);
    std::map<std::string, std::vector<const check::GlibcSymbol *>> by_library;
    std::set<std::string> names;
    for (const check::GlibcSymbol &s : symbols) {
        by_library[s.library].push_back(&s);
        names.insert(s.name);
    }
    std::vector<std::pair<pid_t, std::string>> builds;
    for (const auto &[soname, versions] : history.version_names_at(at)) {
        // The streams in write_library close as it returns, so both files are complete before the
        // compiler starts.
        write_library(dir, soname, versions, by_library[soname]);
        builds.push_back({start({toolchain.gcc, "-shared", "-nostdlib", "-o", dir + "/" + soname,
                                 "-Wl,-soname," + soname, "-Wl,--version-script=" + dir + "/" + soname + ".map",
                                 dir + "/" + soname + ".s"}),
                          soname});
        // For libpthread.so.0, so is 10 and the link is named by the first 13 characters,
        // libpthread.so. libc.so.6 gets none because libc.so is written below as a script, which
        // would go through such a link and overwrite the library. The target is relative, so the
        // link survives the folder's rename.
        const size_t so = soname.find(".so.");
        if (soname != "libc.so.6" && soname.compare(0, 3, "ld-") != 0 && so != std::string::npos)
            fs::create_symlink(soname, dir + "/" + soname.substr(0, so + 3));  // what -lpthread finds
    }

    std::string group = dir + "/libc.so.6 " + toolchain.libc_nonshared;
    std::ofstream(dir + "/stat_wrappers.c") << stat_wrappers_source;
    std::vector<std::string> archive{"ar", "rcs", dir + "/libstat_wrappers.a"};
    for (const char *function : wrapped_functions) {
        // A function that some library already defines at this release needs no wrapper: for 2.30,
        // fcntl64 is skipped and stat is built.
        if (names.count(function))
            continue;
        const std::string object = dir + std::string("/") + function + ".o";
        builds.push_back({start({toolchain.gcc, "-c", "-O2", "-fPIC", std::string("-DWRAP_") + function, "-o",
                                 object, dir + "/stat_wrappers.c"}),
                          object});
        archive.push_back(object);
    }
    // One archive of one member: a link takes it only for a library that needs it.
    std::ofstream(dir + "/thread_exit.c") << thread_exit_source;
    builds.push_back({start({toolchain.gcc, "-c", "-O2", "-fPIC", "-o", dir + "/thread_exit.o", dir + "/thread_exit.c"}),
                      dir + "/thread_exit.o"});
    bool ok = true;
    // Waits for every build even after one fails, so that none is still writing when ensure
    // removes the folder.
    for (const auto &[pid, what] : builds)
        if (!finished_well(pid)) {
            error = "building the stand-in " + what + " in " + dir + " failed";
            ok = false;
        }
    if (!ok)
        return false;
    if (!finished_well(start({"ar", "rcs", dir + "/" + thread_exit_archive, dir + "/thread_exit.o"}))) {
        error = "ar could not make " + dir + "/" + thread_exit_archive;
        return false;
    }
    // The first three words are ar, its flags and the archive's path; more than three means at
    // least one wrapper was built. Otherwise there is no archive, and the script must not name
    // one.
    if (archive.size() > 3) {
        if (!finished_well(start(archive))) {
            error = "ar could not make " + archive[2];
            return false;
        }
        group += " " + final_dir + "/libstat_wrappers.a";
    }
    // What -lc finds: like the toolchain's own libc.so, a script naming the shared libc,
    // the static part every program takes and the loader; and, where that glibc kept
    // threads, dynamic loading, clocks and the rest in libraries of their own, those, so
    // that a library needs the ones it calls into, as a link on that glibc made it. -lc
    // comes last, so they serve every object and archive before it.
    std::string final_group;
    std::istringstream words(group);
    // Turns paths in the build folder into those after the rename: glibc-2.18.new-77/libc.so.6
    // becomes glibc-2.18/libc.so.6. The toolchain's own paths stay as they are.
    for (std::string word; words >> word;)
        final_group += (word.compare(0, dir.size(), dir) == 0 ? final_dir + word.substr(dir.size()) : word) + " ";
    std::string as_needed;
    for (const char *library : {"libpthread.so.0", "libdl.so.2", "librt.so.1", "libutil.so.1", "libanl.so.1",
                                "ld-linux.so.3"})
        if (fs::exists(dir + "/" + library))
            as_needed += final_dir + "/" + library + " ";
    std::ofstream(dir + "/libc.so") << "/* Stand-in for linking against glibc " << check::version_text(at)
                                    << " (rustload-cc); never installed */\nGROUP ( " << final_group
                                    << "AS_NEEDED ( " << as_needed << ") )\n";
    // Written last, so only a folder that got this far carries it. The text must equal the stamp
    // that ensure puts together, byte for byte.
    std::ofstream(dir + "/stamp") << format << "\n" << toolchain.identity << "\n";
    return true;
}

// A missing folder or stamp reads as "", which cannot match, since a stamp starts with the format
// line.
std::string read_stamp(const std::string &dir)
{
    std::ifstream in(dir + "/stamp");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Toolchain find_toolchain(const std::string &gcc, std::string &error)
{
    Toolchain t;
    t.gcc = gcc;
    const std::string libc = run_output({gcc, "-print-file-name=libc.so.6"});
    std::error_code ec;
    const fs::path real = fs::canonical(libc, ec);
    // gcc prints the bare name back when it does not find the file, so anything but an absolute
    // path counts as no glibc.
    if (libc.empty() || libc[0] != '/' || ec) {
        error = gcc + " is not installed, or has no glibc (it says its libc.so.6 is '" + libc + "')";
        return t;
    }
    t.libdir = real.parent_path();
    t.libc_nonshared = run_output({gcc, "-print-file-name=libc_nonshared.a"});
    struct stat st;
    if (stat(real.c_str(), &st) == 0)
        t.identity = real.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
    return t;
}

std::string ensure(const check::GlibcHistory &history, const check::Version &at, const Toolchain &toolchain,
                   const std::string &cache, std::string &error)
{
    const std::string dir = cache + "/glibc-" + check::version_text(at);
    const std::string stamp = std::string(format) + "\n" + toolchain.identity + "\n";
    if (read_stamp(dir) == stamp)
        return dir;
    std::error_code ec;
    fs::create_directories(cache, ec);
    // The process id keeps simultaneous runs apart, and lying beside dir keeps the rename within
    // one folder. Leftovers under the same name are removed first.
    const std::string mine = dir + ".new-" + std::to_string(getpid());
    fs::remove_all(mine, ec);
    if (!fs::create_directory(mine, ec)) {
        error = "cannot make " + mine + ": " + ec.message();
        return "";
    }
    if (!make(history, at, toolchain, dir, mine, error)) {
        fs::remove_all(mine, ec);
        return "";
    }
    // rename cannot replace a folder that has files in it, so an outdated one is moved aside
    // first. The stamp is read again because another process may have put a matching folder there
    // during the build.
    if (fs::exists(dir) && read_stamp(dir) != stamp) {  // made from another toolchain: replace it
        const std::string old = dir + ".old-" + std::to_string(getpid());
        fs::rename(dir, old, ec);
        fs::remove_all(old, ec);
    }
    // When another process got there first, this copy is dropped and the other's folder is used,
    // provided its stamp matches.
    if (rename(mine.c_str(), dir.c_str()) != 0) {
        fs::remove_all(mine, ec);
        if (read_stamp(dir) != stamp) {  // not another process's, finished first
            error = "cannot move the stand-ins into " + dir + ": " + std::strerror(errno);
            return "";
        }
    }
    return dir;
}

}  // namespace standins
