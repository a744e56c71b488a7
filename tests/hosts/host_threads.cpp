// Host that calls app_start from several threads at once while other threads keep
// failing dlopen() calls of their own; a linker error state shared between threads
// would make some lookups fail.
//   host_threads LAUNCHER THREADS CALLS
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <atomic>
#include <thread>
#include <vector>
#include "entry_counter.h"
#include "load_launcher.h"

int main(int argc, char **argv)
{
    if (argc != 4 || atoi(argv[2]) <= 0 || atoi(argv[3]) <= 0)
        bad_arguments("host_threads LAUNCHER THREADS CALLS");
    const int threads = atoi(argv[2]), calls = atoi(argv[3]);
    app_start_function app_start = load_launcher(argv[1]);
    entry_runs = 0;  // forget the initialiser's run

    std::atomic<long> successes{0};
    std::atomic<bool> starting_done{false};
    std::vector<std::thread> starters, failers;
    for (int t = 0; t < threads; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < calls; ++i)
                if (app_start() == 0)
                    successes.fetch_add(1);
        });
        failers.emplace_back([&] {
            while (!starting_done)
                if (dlopen("/nonexistent/failing.so", RTLD_NOW) == nullptr)
                    dlerror();
        });
    }
    for (auto &t : starters)
        t.join();
    starting_done = true;
    for (auto &t : failers)
        t.join();

    printf("[host] %d threads x %d calls: %ld returned 0, the entry ran %ld times\n", threads, calls,
           successes.load(), entry_runs.load());
    return 0;
}
