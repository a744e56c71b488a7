// The launcher: loading this library starts the application. Its one initialiser,
// app_start, opens the application library at a fixed path, calls its entry
// rust_load once and releases the library again. Hosts may call app_start by name
// to run the same sequence again; it returns 0 once the entry has run, else 1.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <unistd.h>

namespace {
constexpr char application_library[] = "/data/app/MAINAPP/lib/rustapp.so";
constexpr char entry_name[] = "rust_load";
// dlerror() should always explain a failed dlopen(); never hand printf a null pointer.
constexpr char no_linker_text[] = "the dynamic linker gave no reason";

// Only a file of the launcher's own class and byte order is judged here.
constexpr unsigned char own_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char own_byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
// Offsets past what pread() can take (2 GiB on the 32-bit device) are not judged either.
constexpr unsigned long long largest_offset = (1ull << (8 * sizeof(off_t) - 1)) - 1;

bool is_own_kind_of_elf(const ElfW(Ehdr) &header)
{
    const unsigned char *ident = header.e_ident;
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == own_class && ident[EI_DATA] == own_byte_order &&
           header.e_phentsize == sizeof(ElfW(Phdr)) &&
           0ull + header.e_phoff + header.e_phnum * sizeof(ElfW(Phdr)) <= largest_offset;
}

// The loader maps every loadable segment its program headers promise, whether or not
// the file holds it, and the first touch of a page past the file's end kills the
// process with SIGBUS. So a file cut short (an interrupted copy, a full disk) is caught
// here: true, with what its segments need and what it has, when it is shorter. A file
// this cannot judge (absent, unreadable, not ELF of this class, headers cut) is left
// to dlopen(), which explains it.
bool cut_short(const char *path, unsigned long long *needed, long long *size)
{
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    ElfW(Ehdr) header;
    bool judged = pread(file, &header, sizeof header, 0) == sizeof header && is_own_kind_of_elf(header);
    *needed = 0;
    for (unsigned i = 0; judged && i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        judged = pread(file, &segment, sizeof segment, header.e_phoff + i * sizeof segment) == sizeof segment;
        if (judged && segment.p_type == PT_LOAD && 0ull + segment.p_offset + segment.p_filesz > *needed)
            *needed = 0ull + segment.p_offset + segment.p_filesz;
    }
    // Cut short, the file holds no byte where its segments end. Only then is what it
    // holds counted, reading no further than the segments need: the check then costs
    // the loader no lookup beyond open, pread and close on every load.
    char byte, chunk[4096];
    bool cut = judged && *needed > 0 && *needed <= largest_offset && pread(file, &byte, 1, *needed - 1) == 0;
    ssize_t got = 0;
    for (*size = 0; cut && static_cast<unsigned long long>(*size) < *needed; *size += got)
        if ((got = pread(file, chunk, sizeof chunk, *size)) <= 0)
            break;
    close(file);
    return cut && got >= 0;
}
}

// Run by the dynamic loader while a host loads this library; whatever the loader
// passes along (argc, argv, envp) is ignored, as is the result there.
extern "C" __attribute__((constructor, visibility("default"))) int app_start()
{
    unsigned long long needed;
    long long size;
    if (cut_short(application_library, &needed, &size)) {
        fprintf(stderr, "Error: %s: file is truncated: its segments need %llu bytes, it has %lld\n",
                application_library, needed, size);
        fflush(stdout);
        return 1;
    }

    void *library = dlopen(application_library, RTLD_LAZY);
    if (!library) {
        const char *error = dlerror();
        fprintf(stderr, "Error: %s\n", error ? error : no_linker_text);
        fflush(stdout);
        return 1;
    }

    // Drop any error left pending by an earlier call: only the lookup's own report counts.
    dlerror();
    void *entry = dlsym(library, entry_name);
    const char *error = dlerror();
    if (error || !entry) {
        // The message uses the linker's text, so it is written before dlclose() can replace it.
        if (error)
            fprintf(stderr, "Error locating symbol: %s\n", error);
        else
            fprintf(stderr, "Error locating symbol: %s has a null address\n", entry_name);
        fflush(stdout);
        dlclose(library);
        return 1;
    }

    reinterpret_cast<void (*)()>(entry)();
    dlclose(library);
    return 0;
}
