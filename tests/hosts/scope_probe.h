// Exported by the hosts (built with their symbols exported) for app_scope_probe's entry
// to call while it runs: the host looks a name up in the global scope, as any later
// lookup of the process would, and says whether it found it there.
#pragma once
#include <dlfcn.h>
#include <stdio.h>
#include "say.h"

extern "C" __attribute__((visibility("default"))) void host_look_up(const char *name)
{
    char line[128];
    snprintf(line, sizeof line, "[host] %s is %s the global scope\n", name,
             dlsym(RTLD_DEFAULT, name) ? "in" : "not in");
    say(line);
}
