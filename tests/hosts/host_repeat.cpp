// Host that calls app_start many times and reports whether each call left anything
// behind: open files, mappings, heap, or the application library still mapped.
//   host_repeat LAUNCHER CALLS [--under-valgrind]
// Under valgrind the process's mappings include the tool's own, which grow as it works,
// so they are not counted there.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "entry_counter.h"
#include "load_launcher.h"

static long count_open_files()
{
    long n = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds))
        ++n;
    closedir(fds);
    return n;
}

// Counts the mappings, and whether any of them is the application library.
static long count_mappings(bool *application_mapped)
{
    long n = 0;
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    while (fgets(line, sizeof line, maps)) {
        ++n;
        if (strstr(line, "/rustapp.so"))
            *application_mapped = true;
    }
    fclose(maps);
    return n;
}

struct Usage {
    long files, mappings, heap;
};

static Usage usage()
{
    bool ignored = false;
    Usage u;
    u.files = count_open_files();
    u.mappings = count_mappings(&ignored);
    u.heap = static_cast<long>(mallinfo2().uordblks);
    return u;
}

int main(int argc, char **argv)
{
    const char how_to_call[] = "host_repeat LAUNCHER CALLS [--under-valgrind]";
    if ((argc != 3 && argc != 4) || (argc == 4 && strcmp(argv[3], "--under-valgrind") != 0) || atoi(argv[2]) <= 0)
        bad_arguments(how_to_call);
    const bool under_valgrind = argc == 4;
    const int calls = atoi(argv[2]);
    app_start_function app_start = load_launcher(argv[1]);

    // The first calls may leave the C library's own caches warm; measure after them.
    for (int i = 0; i < 10; ++i)
        app_start();
    entry_runs = 0;
    const Usage before = usage();

    int failures = 0, left_mapped = 0;
    for (int i = 0; i < calls; ++i) {
        if (app_start() != 0)
            ++failures;
        bool mapped = false;
        count_mappings(&mapped);
        left_mapped += mapped;
    }
    const Usage after = usage();

    printf("[host] %d calls: %d failed, the entry ran %ld times, the library stayed mapped after %d\n",
           calls, failures, entry_runs.load(), left_mapped);
    printf("[host] growth: %ld open files, %ld bytes of heap\n", after.files - before.files, after.heap - before.heap);
    if (!under_valgrind)
        printf("[host] growth: %ld mappings\n", after.mappings - before.mappings);
    return 0;
}
