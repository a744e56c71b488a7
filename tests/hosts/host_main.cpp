// A plain program that knows nothing of the launcher: it is built once as is (for
// LD_PRELOAD) and once with the launcher as a needed library. Either way the launcher
// has run before main, which only says that it has started.
#include "say.h"
#include "scope_probe.h"

int main()
{
    say("[host] main\n");
    return 0;
}
