// Runs a command many times, one process after another, and prints the minimum, median
// and maximum wall-clock time of a run in microseconds. With --quiet, what the command
// writes goes to /dev/null.
//   time_runs [--quiet] RUNS COMMAND [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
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
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_t *actions = nullptr;
    if (argc > 1 && strcmp(argv[1], "--quiet") == 0) {
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        actions = &quiet;
        ++argv;
        --argc;
    }
    if (argc < 3)
        return 2;
    const int runs = atoi(argv[1]);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = now_us();
        pid_t child;
        int status;
        if (posix_spawn(&child, argv[2], actions, nullptr, argv + 2, environ) != 0 ||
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
