// An application library whose entry never returns: the host's load of the launcher
// waits for it for ever.
#include <unistd.h>
#include "say.h"

extern "C" void rust_load()
{
    say("[app] rust_load, never returning\n");
    for (;;)
        pause();
}
