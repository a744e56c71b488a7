// The demo's host: a program that has the launcher as a needed library, so the
// launcher has started the application before main runs.
#include <stdio.h>

int main()
{
    printf("[sample host] main: the host goes on with its own work\n");
    return 0;
}
