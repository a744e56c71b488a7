// An application library whose entry writes to a pipe whose reader has gone, with the
// host's SIGPIPE as the host left it: its default action ends the host.
#include <unistd.h>
#include "say.h"

extern "C" void rust_load()
{
    int ends[2];
    if (pipe(ends) != 0)
        return;
    close(ends[0]);
    say("[app] rust_load, about to write to a pipe no one reads\n");
    (void)!write(ends[1], "lost", 4);
    say("[app] rust_load: the write returned\n");
}
