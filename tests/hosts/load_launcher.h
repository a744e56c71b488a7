// Shared by the hosts that open the launcher themselves: load it, find app_start, and
// end the host loudly, with the linker's own text, when either fails.
#pragma once
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

using app_start_function = int (*)();

// Exit status of a host that could not load the launcher; 2 is for bad arguments.
constexpr int cannot_load_launcher = 3;

inline app_start_function load_launcher(const char *path, int flags = RTLD_NOW)
{
    void *launcher = dlopen(path, flags);
    if (!launcher) {
        fprintf(stderr, "[host] cannot load the launcher: %s\n", dlerror());
        exit(cannot_load_launcher);
    }
    auto app_start = reinterpret_cast<app_start_function>(dlsym(launcher, "app_start"));
    if (!app_start) {
        fprintf(stderr, "[host] the launcher has no app_start: %s\n", dlerror());
        exit(cannot_load_launcher);
    }
    return app_start;
}

// Ends a host given arguments it does not understand, saying how it is used.
[[noreturn]] inline void bad_arguments(const char *usage)
{
    fprintf(stderr, "usage: %s\n", usage);
    exit(2);
}
