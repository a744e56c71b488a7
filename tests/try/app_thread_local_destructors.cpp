// An application library for rustload-c++ whose entry joins a thread that uses
// thread_local objects with destructors: built so, they run as the thread ends (the last
// made first, and one that a destructor makes), without the loader's lock, so that the
// entry returns inside a host's dlopen too; the entry's own thread's at the host's exit.
#include <pthread.h>
#include <string.h>
#include "say.h"

static char destroyed[128];

static void note(const char *name)
{
    if (*destroyed)
        strcat(destroyed, ", ");
    strcat(destroyed, name);
}

struct Late {
    ~Late() { note("one made by a destructor"); }
};
struct First {
    ~First()
    {
        note("first");
        static thread_local Late late;
        (void)&late;
    }
};
struct Second {
    ~Second() { note("second"); }
};
struct AtExit {
    ~AtExit() { say("[app] the thread_local of rust_load's thread destroyed at the host's exit\n"); }
};

static void *work(void *)
{
    static thread_local First first;
    static thread_local Second second;
    (void)&first;
    (void)&second;
    return nullptr;
}

extern "C" void rust_load()
{
    static thread_local AtExit at_exit;
    (void)&at_exit;
    *destroyed = '\0';
    pthread_t thread;
    if (pthread_create(&thread, nullptr, work, nullptr) != 0)
        return;
    pthread_join(thread, nullptr);
    say("[app] rust_load joined its thread, whose thread_local destructors ran as it ended: ");
    say(destroyed);
    say("\n");
}
