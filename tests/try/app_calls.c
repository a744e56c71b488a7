/* An application library whose rust_load makes one call, chosen at build time, that the
 * device's glibc must have: -DCALL_THREAD pthread_create (GLIBC_2.34 of libc.so.6 when
 * built plainly), -DCALL_FCNTL fcntl (GLIBC_2.28), -DCALL_EXP exp (GLIBC_2.29 of
 * libm.so.6), -DCALL_THREAD_FROM_LIBC pthread_create at GLIBC_2.4, as a build for an old
 * glibc binds it, but from libc.so.6 alone, without needing libpthread.so.0, which held
 * it before 2.34; and two that glibc defines in a second library too: -DCALL_MB_CUR_MAX
 * MB_CUR_MAX (__ctype_get_mb_cur_max, which libBrokenLocale.so.1 overrides), -DCALL_FREXP
 * frexp (libm.so.6 has it as well, and with -lm the link binds it there). */
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(CALL_THREAD_FROM_LIBC)
#define CALL_THREAD
__asm__(".symver pthread_create, pthread_create@GLIBC_2.4");
__asm__(".symver pthread_join, pthread_join@GLIBC_2.4");
#endif

static void *work(void *arg) { return arg; }

void rust_load(void)
{
#if defined(CALL_THREAD)
    pthread_t thread;
    void *result = 0;
    int ok = pthread_create(&thread, 0, work, &thread) == 0 && pthread_join(thread, &result) == 0 && result == &thread;
    printf("[app] rust_load: pthread_create %s\n", ok ? "ran a thread" : "failed");
#elif defined(CALL_FCNTL)
    printf("[app] rust_load: fcntl says standard output is %s\n", fcntl(1, F_GETFD) >= 0 ? "open" : "closed");
#elif defined(CALL_EXP)
    volatile double x = 0;
    printf("[app] rust_load: exp(0) = %g\n", exp(x));
#elif defined(CALL_MB_CUR_MAX)
    printf("[app] rust_load: MB_CUR_MAX is %d\n", (int)MB_CUR_MAX);
#elif defined(CALL_FREXP)
    volatile double x = 12;
    int exponent;
    double fraction = frexp(x, &exponent);
    printf("[app] rust_load: frexp(12) = %g * 2^%d\n", fraction, exponent);
#else
#error "choose the call with -DCALL_..."
#endif
    (void)work;
}
