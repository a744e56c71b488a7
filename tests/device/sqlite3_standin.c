/* A stand-in for the device's own libsqlite3.so.0, built for the device's old glibc: a
 * few of the real library's entry points, enough for an application to link against the
 * device's library by soname and call it there. */
#include <string.h>

#define STANDIN_VERSION "3.22.0"

const char sqlite3_version[] = STANDIN_VERSION;

const char *sqlite3_libversion(void) { return sqlite3_version; }

int sqlite3_libversion_number(void) { return 3022000; }

const char *sqlite3_sourceid(void) { return "device stand-in for tests"; }

/* SQLITE_THREADSAFE as the real library reports it: 1, serialized. */
int sqlite3_threadsafe(void) { return 1; }

/* 1 when NAME is an option the library was built with: here THREADSAFE=1 alone. */
int sqlite3_compileoption_used(const char *name) { return name && strcmp(name, "THREADSAFE=1") == 0; }
