//! A sample application library in Rust. Built as `librustapp.so` and placed at
//! /data/app/MAINAPP/lib/rustapp.so, it is what the launcher starts: the launcher calls
//! `rust_load` from its own initialiser, while the host is still loading it, and closes
//! the library again when `rust_load` returns.
//!
//! Cargo features select variants: `panicking` (the entry's work panics) and `service`
//! (the entry starts work that runs on after it returns).

use std::ffi::c_void;
use std::panic;
use std::ptr;
use std::sync::{Mutex, Once};

#[cfg(feature = "service")]
mod service;

/// The entry the launcher looks up by this plain name and calls with no arguments.
#[no_mangle]
pub extern "C" fn rust_load() {
    report_panics_in_one_line();
    // A panic must never unwind into the host's C frames: catch it here, and return.
    if panic::catch_unwind(run).is_err() {
        eprintln!("[rust app] rust_load: caught the panic, returning to the host");
    }
}

/// The application's work, using the standard library inside the launcher's load.
fn run() {
    // Allocation, formatting, and the program's arguments (captured by the standard
    // library's own initialiser).
    let words: Vec<String> = ["the", "application", "is", "running"].iter().map(|w| w.to_string()).collect();
    let arguments = if std::env::args().next().is_some() { "sees" } else { "does not see" };
    println!("[rust app] rust_load: {}, and {} the host's arguments", words.join(" "), arguments);

    println!("[rust app] 4 threads joined, their total under a Mutex: {}", add_up_on_threads(&[1, 2, 3, 4]));

    #[cfg(feature = "panicking")]
    panic!("the entry's work failed");

    #[cfg(feature = "service")]
    service::start();
}

/// Adds up the parts on one thread each, into a total kept under a Mutex, and joins the
/// threads before returning. They are POSIX threads, not `std::thread`s: when the host
/// opens the launcher with dlopen, rust_load runs while the dynamic loader holds its
/// lock, and a `std::thread` takes that lock as it starts (to register its thread-local
/// destructors), so waiting for one there would hang the host.
fn add_up_on_threads(parts: &[u32]) -> u32 {
    extern "C" {
        fn pthread_create(thread: *mut usize, attributes: *const c_void,
                          start: extern "C" fn(*mut c_void) -> *mut c_void, argument: *mut c_void) -> i32;
        fn pthread_join(thread: usize, result: *mut *mut c_void) -> i32;
    }
    struct Work<'a> {
        total: &'a Mutex<u32>,
        part: u32,
    }
    extern "C" fn add(work: *mut c_void) -> *mut c_void {
        let work = unsafe { &*(work as *const Work) };
        // Nothing unwinds out of a thread's C start function: a poisoned lock is left as is.
        if let Ok(mut total) = work.total.lock() {
            *total += work.part;
        }
        ptr::null_mut()
    }

    let total = Mutex::new(0);
    let work: Vec<Work> = parts.iter().map(|&part| Work { total: &total, part }).collect();
    let mut threads = Vec::new();
    let mut not_started = 0;
    for item in &work {
        let mut thread = 0;
        match unsafe { pthread_create(&mut thread, ptr::null(), add, item as *const Work as *mut c_void) } {
            0 => threads.push(thread),
            _ => not_started += 1,
        }
    }
    // Joined before anything can panic, so that no thread outlives the total it adds to.
    for thread in threads {
        unsafe { pthread_join(thread, ptr::null_mut()) };
    }
    assert_eq!(not_started, 0, "could not start every thread");
    total.into_inner().unwrap()
}

/// Reports every panic of this library in one line on stderr, without the default
/// report's source location and hint, whose wording changes between Rust versions.
fn report_panics_in_one_line() {
    static INSTALLED: Once = Once::new();
    INSTALLED.call_once(|| {
        panic::set_hook(Box::new(|info| {
            let payload = info.payload();
            let message = payload
                .downcast_ref::<&str>()
                .copied()
                .or_else(|| payload.downcast_ref::<String>().map(String::as_str))
                .unwrap_or("(no message)");
            eprintln!("[rust app] panicked: {message}");
        }))
    });
}
