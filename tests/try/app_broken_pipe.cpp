// An application library whose rust_load writes to a pipe whose reading end it closed:
// the host, which keeps SIGPIPE's default action, dies of it.
#include <stdio.h>
#include <unistd.h>

extern "C" void rust_load(void)
{
    puts("[app] rust_load, about to write to a pipe nobody reads");
    fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0)
        return;
    close(ends[0]);
    (void)!write(ends[1], "x", 1);
}
