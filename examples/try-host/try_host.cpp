// The host of ours that make try starts: it loads the launcher with dlopen(), whose
// initialiser starts the application, then calls app_start once more by name.
//   try_host LAUNCHER
// It reports each step on file descriptor 3 when that is open (rustload try reads its
// reports there, apart from what the application writes on 1 and 2), else on stderr.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int report_fd = STDERR_FILENO;

static void report(const char *text)
{
    (void)!write(report_fd, text, strlen(text));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: try_host LAUNCHER\n");
        return 2;
    }
    if (fcntl(3, F_GETFD) != -1)
        report_fd = 3;

    void *launcher = dlopen(argv[1], RTLD_NOW);
    if (!launcher) {
        report("cannot load the launcher: ");
        report(dlerror());
        report("\n");
        return 3;
    }
    report("launcher loaded\n");
    auto app_start = reinterpret_cast<int (*)()>(dlsym(launcher, "app_start"));
    if (!app_start) {
        report("the launcher exports no app_start\n");
        return 3;
    }
    char line[40];
    snprintf(line, sizeof line, "app_start returned %d\n", app_start());
    report(line);
    report("host went on\n");
    return 0;
}
