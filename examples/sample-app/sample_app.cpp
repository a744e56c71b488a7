// The demo's application library: placed at /data/app/MAINAPP/lib/rustapp.so, it is
// what the launcher starts. Its entry says where it is running.
#include <stdio.h>
#include <sys/utsname.h>

extern "C" void rust_load()
{
    utsname system;
    uname(&system);
    printf("[sample app] rust_load: the application is running on %s %s\n", system.sysname, system.machine);
    fflush(stdout);
}
