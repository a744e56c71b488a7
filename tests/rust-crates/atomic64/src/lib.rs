//! Counts with 64-bit atomics from four threads at once. Each step adds 2^32 + 1 to one
//! AtomicU64 (both halves change, the low one carrying into the high one), takes one from
//! an AtomicI64, and adds one to a u64 through a compare_exchange loop that starts just
//! below 2^32, so that its increments cross into the high half while the threads race.
//! A 64-bit operation that is not atomic as a whole loses or tears counts here.
//! The threads are POSIX threads, joined before rust_load returns: a std::thread would
//! take the loader's lock as it starts, and rust_load runs under it in a dlopen host.

use std::ffi::c_void;
use std::ptr;
use std::sync::atomic::{AtomicI64, AtomicU64, Ordering};

const THREADS: u64 = 4;
const STEPS: u64 = 1000;
const STEP: u64 = (1 << 32) + 1;
const CAS_START: u64 = (1 << 32) - 2000;

static ADDED: AtomicU64 = AtomicU64::new(0);
static TAKEN: AtomicI64 = AtomicI64::new(0);
static SWAPPED: AtomicU64 = AtomicU64::new(CAS_START);
static RETRIES: AtomicU64 = AtomicU64::new(0);

extern "C" fn count(_: *mut c_void) -> *mut c_void {
    for _ in 0..STEPS {
        ADDED.fetch_add(STEP, Ordering::Relaxed);
        TAKEN.fetch_sub(1, Ordering::Relaxed);
        let mut seen = SWAPPED.load(Ordering::Relaxed);
        while let Err(now) = SWAPPED.compare_exchange(seen, seen + 1, Ordering::AcqRel, Ordering::Relaxed) {
            RETRIES.fetch_add(1, Ordering::Relaxed);
            seen = now;
        }
    }
    ptr::null_mut()
}

#[no_mangle]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust atomic64] rust_load: caught a panic, returning to the host");
    }
}

fn run() {
    let mut threads = Vec::new();
    for _ in 0..THREADS {
        let mut thread: libc::pthread_t = 0;
        let started = unsafe { libc::pthread_create(&mut thread, ptr::null(), count, ptr::null_mut()) };
        if started == 0 {
            threads.push(thread);
        }
    }
    let started = threads.len();
    for thread in threads {
        unsafe { libc::pthread_join(thread, ptr::null_mut()) };
    }
    println!("[rust atomic64] {} threads of {} steps: AtomicU64 fetch_add total {}, AtomicI64 fetch_sub total {}, \
              u64 compare_exchange from {} to {}",
             started, STEPS, ADDED.load(Ordering::Relaxed), TAKEN.load(Ordering::Relaxed), CAS_START,
             SWAPPED.load(Ordering::Relaxed));
    // How often threads met on the same value: 0 says nothing ran at once, not a fault.
    println!("[rust atomic64] compare_exchange retried {} times", RETRIES.load(Ordering::Relaxed));
}
