//! An application library that needs a current Rust: edition 2024 (1.85), its
//! `#[unsafe(no_mangle)]` and `unsafe extern` blocks (1.82), and `std::sync::LazyLock`
//! (1.80). Four POSIX threads read one LazyLock at once; its initialiser must run exactly
//! once, which needs working atomics and futex waits on the ARMv5TE core (through the
//! kernel's user helpers). rust_load prints what it saw, and the tests compare the lines.

use std::ffi::c_void;
use std::sync::LazyLock;
use std::sync::atomic::{AtomicUsize, Ordering};

static INITIALISED: AtomicUsize = AtomicUsize::new(0);
static GREETING: LazyLock<String> = LazyLock::new(|| {
    INITIALISED.fetch_add(1, Ordering::SeqCst);
    // Long enough that the other threads come to wait for it.
    std::thread::sleep(std::time::Duration::from_millis(50));
    format!("edition {} on {}", 2024, std::env::consts::ARCH)
});

// POSIX threads, not std::thread: rust_load may run under the loader's lock (see
// examples/rust-app), where starting a std::thread would wait for that lock.
unsafe extern "C" {
    fn pthread_create(thread: *mut usize, attributes: *const c_void,
                      start: extern "C" fn(*mut c_void) -> *mut c_void, argument: *mut c_void) -> i32;
    fn pthread_join(thread: usize, result: *mut *mut c_void) -> i32;
}

extern "C" fn read_greeting(length: *mut c_void) -> *mut c_void {
    unsafe { *(length as *mut usize) = GREETING.len() };
    std::ptr::null_mut()
}

#[unsafe(no_mangle)]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust 2024] rust_load: caught a panic, returning to the host");
    }
}

fn run() {
    let mut lengths = [0usize; 4];
    let mut threads = [0usize; 4];
    for (thread, length) in threads.iter_mut().zip(lengths.iter_mut()) {
        let created = unsafe { pthread_create(thread, std::ptr::null(), read_greeting, length as *mut usize as *mut c_void) };
        assert_eq!(created, 0, "pthread_create failed");
    }
    for thread in threads {
        assert_eq!(unsafe { pthread_join(thread, std::ptr::null_mut()) }, 0, "pthread_join failed");
    }
    let agreed = lengths.iter().all(|&length| length == GREETING.len());
    println!("[rust 2024] LazyLock: \"{}\", initialised {} time(s), {} threads agreed",
             *GREETING, INITIALISED.load(Ordering::SeqCst), if agreed { "all 4" } else { "not all" });
}
