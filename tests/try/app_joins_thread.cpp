// An application library whose entry starts a thread that uses a thread-local with a
// destructor, and waits for it. Registering that destructor takes the loader's lock: at
// program start nothing holds it, but a host that dlopen()s the launcher holds it for
// the whole load, so there the thread and the entry wait for ever.
#include <pthread.h>
#include <string>
#include "say.h"

static thread_local std::string greeting;

static void *work(void *)
{
    greeting = "[app] the thread ran\n";
    say(greeting.c_str());
    return nullptr;
}

extern "C" void rust_load()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, work, nullptr) == 0)
        pthread_join(thread, nullptr);
    say("[app] rust_load joined its thread\n");
}
