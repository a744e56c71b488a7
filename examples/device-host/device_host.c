/* The program of an emulated old device that make try starts with the launcher
 * preloaded, or made to need it: it stands in for the device's own programs, built for
 * the device's glibc. Like the default device's dash, it says on file descriptor 3
 * whether the launcher is mapped in it, and that it reached its main and went on. Run
 * without that descriptor (by hand, or as the host rustload run starts), it says the same
 * on its standard output, so that a run of it shows that it ran. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int report = 3;

static int say(const char *line) { return write(report, line, strlen(line)) == (ssize_t)strlen(line); }

int main(void)
{
    if (fcntl(report, F_GETFD) == -1)
        report = STDOUT_FILENO;
    char mapping[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    while (maps && fgets(mapping, sizeof mapping, maps))
        if (strstr(mapping, "/librustload.so\n")) {
            say("launcher in the process\n");
            break;
        }
    if (maps)
        fclose(maps);
    return say("host went on\n") ? 0 : 1;
}
