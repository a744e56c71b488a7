// An application library that looks for files: two that only a Debian build machine has,
// and its own config, which the device lacks unless a run puts it there. Each is said as
// found (with its first line) or not there.
#include <stdio.h>
#include <string.h>
#include "say.h"

static void look_for(const char *path)
{
    char line[256];
    FILE *file = fopen(path, "r");
    if (!file) {
        snprintf(line, sizeof line, "[app] %s: not there\n", path);
    } else {
        char first[128] = "";
        if (!fgets(first, sizeof first, file))
            first[0] = '\0';
        fclose(file);
        first[strcspn(first, "\n")] = '\0';
        snprintf(line, sizeof line, "[app] %s: found: %s\n", path, first);
    }
    say(line);
}

extern "C" void rust_load()
{
    look_for("/etc/debian_version");
    look_for("/usr/bin/dpkg");
    look_for("/etc/app/config.toml");
}
