// The launcher: loading this library starts the application. Its one initialiser,
// app_start, opens the application library at a fixed path, calls its entry
// rust_load once and releases the library again. Hosts may call app_start by name
// to run the same sequence again; it returns 0 once the entry has run, else 1.
#include <dlfcn.h>
#include <stdio.h>

namespace {
constexpr char application_library[] = "/data/app/MAINAPP/lib/rustapp.so";
constexpr char entry_name[] = "rust_load";
// dlerror() should always explain a failed dlopen(); never hand printf a null pointer.
constexpr char no_linker_text[] = "the dynamic linker gave no reason";
}

// Run by the dynamic loader while a host loads this library; whatever the loader
// passes along (argc, argv, envp) is ignored, as is the result there.
extern "C" __attribute__((constructor, visibility("default"))) int app_start()
{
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
