/* The program of an emulated old device that make try starts with the launcher
 * preloaded, or made to need it: it stands in for the device's own programs, built for
 * the device's glibc. Like the default device's dash -c 'echo "host went on" >&3', it
 * says on file descriptor 3 that it reached its main and went on. */
#include <unistd.h>

int main(void)
{
    static const char line[] = "host went on\n";
    return write(3, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
