// The benchmark's host, one process per measurement:
//   bench_host nothing          do nothing (the needed-library builds load theirs before main)
//   bench_host load LIBRARY     dlopen() LIBRARY, running its initialiser
//   bench_host direct           start the application itself: open it, look up rust_load, call it, close it
#include <dlfcn.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "nothing") == 0)
        return 0;
    if (argc == 3 && strcmp(argv[1], "load") == 0)
        return dlopen(argv[2], RTLD_NOW) ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], "direct") == 0) {
        void *application = dlopen("/data/app/MAINAPP/lib/rustapp.so", RTLD_LAZY);
        if (!application)
            return 1;
        void *entry = dlsym(application, "rust_load");
        if (!entry)
            return 1;
        reinterpret_cast<void (*)()>(entry)();
        dlclose(application);
        return 0;
    }
    return 2;
}
