// An application library whose entry writes a line every 300 ms for ever and ignores
// SIGTERM: only SIGKILL ends the host it is in.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include "say.h"

extern "C" void rust_load()
{
    signal(SIGTERM, SIG_IGN);
    char line[64];
    for (unsigned tick = 0;; ++tick) {
        snprintf(line, sizeof line, "[app] running, tick %u\n", tick);
        say(line);
        usleep(300 * 1000);
    }
}
