// An application library, whole, whose rust_load dies of a bus error, as one does whose
// code the launcher's close unmapped under a handler it left behind.
#include <signal.h>
#include <stdio.h>

extern "C" void rust_load(void)
{
    puts("[app] rust_load, about to die of SIGBUS");
    fflush(stdout);
    raise(SIGBUS);
}
