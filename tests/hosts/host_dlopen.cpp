// Host that dlopen()s the launcher (which runs app_start as its initialiser), then
// calls app_start by name and reports each result.
//   host_dlopen LAUNCHER [--calls N] [--pending-error] [--global]
// It first leaves a line in stdout's buffer, so the output shows whether and when the
// launcher flushed it. --calls: how many named calls (default 1). --pending-error: a
// failed dlopen() leaves a linker error pending just before each run of app_start.
// --global: open the launcher with RTLD_GLOBAL, so the application can see app_start.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "say.h"

static void leave_error_pending()
{
    if (dlopen("/nonexistent/pending-error.so", RTLD_NOW) != nullptr)
        abort();
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int calls = 1;
    bool pending_error = false;
    int scope = RTLD_LOCAL;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = atoi(argv[++i]);
        else if (strcmp(argv[i], "--pending-error") == 0)
            pending_error = true;
        else if (strcmp(argv[i], "--global") == 0)
            scope = RTLD_GLOBAL;
        else
            return 2;
    }

    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    printf("[host] buffered\n");

    if (pending_error)
        leave_error_pending();
    void *launcher = dlopen(argv[1], RTLD_NOW | scope);
    if (!launcher) {
        fprintf(stderr, "[host] cannot load the launcher: %s\n", dlerror());
        return 3;
    }
    say("[host] launcher loaded\n");

    auto app_start = reinterpret_cast<int (*)()>(dlsym(launcher, "app_start"));
    if (!app_start) {
        fprintf(stderr, "[host] no app_start: %s\n", dlerror());
        return 3;
    }
    for (int i = 0; i < calls; ++i) {
        if (pending_error)
            leave_error_pending();
        char line[64];
        snprintf(line, sizeof line, "[host] app_start returned %d\n", app_start());
        say(line);
    }
    return 0;
}
