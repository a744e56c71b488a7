// Unbuffered output for probes: what they write lands in the order it happened,
// whatever the host has left in stdio's buffers.
#pragma once
#include <string.h>
#include <unistd.h>

inline void say(const char *line)
{
    (void)!write(STDOUT_FILENO, line, strlen(line));
}
