/* Application libraries for the tests' device, the call chosen at build time:
 * -DCALL_SQLITE3 calls the device's own libsqlite3, linked by soname through the device
 * folder's links; -DCALL_EXIT ends the process inside rust_load, so that no host goes on. */
#include <stdio.h>
#include <stdlib.h>

#if defined(CALL_SQLITE3)
const char *sqlite3_libversion(void);
#endif

void rust_load(void)
{
#if defined(CALL_SQLITE3)
    printf("[app] rust_load: the device's libsqlite3 is %s\n", sqlite3_libversion());
#elif defined(CALL_EXIT)
    printf("[app] rust_load: ending the process with exit status 3\n");
    fflush(stdout);
    exit(3);
#else
#error "choose the call with -DCALL_..."
#endif
}
