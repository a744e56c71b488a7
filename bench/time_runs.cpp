// Runs a command many times, one process after another, and prints the minimum, median
// and maximum wall-clock time of a run in microseconds.
//   time_runs RUNS COMMAND [ARGS...]
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <algorithm>
#include <vector>

extern char **environ;

static double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const int runs = atoi(argv[1]);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = now_us();
        pid_t child;
        int status;
        if (posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "time_runs: %s failed\n", argv[2]);
            return 1;
        }
        times.push_back(now_us() - start);
    }
    std::sort(times.begin(), times.end());
    printf("%.0f %.0f %.0f\n", times.front(), times[times.size() / 2], times.back());
    return 0;
}
