/* The destructors of C++ thread_local objects, registered without the loader's lock.
   g++ registers each through __cxa_thread_atexit, whose libstdc++ calls glibc's
   __cxa_thread_atexit_impl; from glibc 2.18 on that takes the loader's lock, which a host
   that dlopen()s the launcher holds while rust_load runs, so that a thread rust_load
   waits for would wait for good. rustload-c++ links this in front of libstdc++, and the
   link takes it only into a library that registers such destructors: a list per thread
   in a thread key, run as the thread ends, the last registered first, and the list of
   the thread that calls exit at the process's exit. glibc's function keeps the library
   loaded while destructors are pending; this keeps it loaded for good instead, as it
   loads, and says so to rustload-check. */
#define _GNU_SOURCE  /* dladdr */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#define HIDDEN __attribute__((visibility("hidden")))

struct destructor {
    void (*run)(void *);
    void *object;
    struct destructor *next;
};

static pthread_key_t key;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;
static int key_made;

static void run_list(void)
{
    struct destructor *d;
    while ((d = pthread_getspecific(key)) != NULL) {
        void (*run)(void *) = d->run;
        void *object = d->object;
        pthread_setspecific(key, d->next);
        free(d);
        run(object);
    }
}

/* The key's value is taken off before this runs: given back, so that a destructor that
   registers another puts it first. */
static void run_at_thread_end(void *head)
{
    pthread_setspecific(key, head);
    run_list();
}

static void run_at_exit(void)
{
    if (key_made)
        run_list();
}

static void make_key(void)
{
    key_made = pthread_key_create(&key, run_at_thread_end) == 0;
}

HIDDEN int __cxa_thread_atexit(void (*run)(void *), void *object, void *dso_handle)
{
    (void)dso_handle;
    pthread_once(&key_once, make_key);
    if (!key_made)
        return -1;
    struct destructor *d = malloc(sizeof *d);
    if (!d)
        return -1;
    d->run = run;
    d->object = object;
    d->next = pthread_getspecific(key);
    if (pthread_setspecific(key, d) != 0) {
        free(d);
        return -1;
    }
    return 0;
}

/* What rustload-check reads as "keeps itself loaded". */
const unsigned char rustload_app_stays_loaded = 1;

/* As the library loads, on the thread that loads it (which may hold the loader's lock):
   pinned by opening it again with RTLD_NODELETE, never closed; and the exit handler,
   registered after the constructors of the objects before it in the link, so that it
   runs before their destructors. */
__attribute__((constructor)) static void stay_loaded(void)
{
    Dl_info info;
    if (dladdr((void *)stay_loaded, &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    atexit(run_at_exit);
}
