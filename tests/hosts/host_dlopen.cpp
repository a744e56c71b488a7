// Host that dlopen()s the launcher (which runs app_start as its initialiser), then
// calls app_start by name and reports each result.
//   host_dlopen LAUNCHER [--calls N] [--pending-error] [--global] [--buffered]
// --calls: how many named calls (default 1). --pending-error: a failed dlopen() leaves
// a linker error pending just before each run of app_start. --global: open the
// launcher with RTLD_GLOBAL, so the application can see app_start. --buffered: first
// leave a line in stdout's buffer, so the output shows whether and when the launcher
// flushed it.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "load_launcher.h"
#include "say.h"
#include "scope_probe.h"

static const char usage[] = "host_dlopen LAUNCHER [--calls N] [--pending-error] [--global] [--buffered]";

static void leave_error_pending()
{
    if (dlopen("/nonexistent/pending-error.so", RTLD_NOW) != nullptr)
        abort();
}

int main(int argc, char **argv)
{
    if (argc < 2)
        bad_arguments(usage);
    int calls = 1;
    bool pending_error = false, buffered = false;
    int scope = RTLD_LOCAL;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = atoi(argv[++i]);
        else if (strcmp(argv[i], "--pending-error") == 0)
            pending_error = true;
        else if (strcmp(argv[i], "--global") == 0)
            scope = RTLD_GLOBAL;
        else if (strcmp(argv[i], "--buffered") == 0)
            buffered = true;
        else
            bad_arguments(usage);
    }

    if (buffered) {
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        printf("[host] buffered\n");
    }

    if (pending_error)
        leave_error_pending();
    app_start_function app_start = load_launcher(argv[1], RTLD_NOW | scope);
    say("[host] launcher loaded\n");

    for (int i = 0; i < calls; ++i) {
        if (pending_error)
            leave_error_pending();
        char line[64];
        snprintf(line, sizeof line, "[host] app_start returned %d\n", app_start());
        say(line);
    }
    return 0;
}
