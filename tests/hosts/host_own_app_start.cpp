// A program that exports a function of its own named app_start. Preloading the launcher
// into it must still run the launcher's app_start as the initialiser, not this one.
#include "say.h"

extern "C" __attribute__((visibility("default"))) int app_start()
{
    say("[host] the program's own app_start\n");
    return 0;
}

int main()
{
    say("[host] main\n");
    return 0;
}
