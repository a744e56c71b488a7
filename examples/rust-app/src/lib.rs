//! A sample application library in Rust. Built as `librustapp.so` and placed at
//! /data/app/MAINAPP/lib/rustapp.so, it is what the launcher starts: the kit's entry
//! `rust_load` runs `run`, from the launcher's initialiser while the host loads it (in a
//! host that opens the launcher with dlopen, inside that dlopen).
//!
//! Cargo features select variants: `panicking` (the work panics) and `service` (the work
//! starts a service that runs on after rust_load returns).

use std::ffi::c_void;
use std::panic;
use std::ptr;
use std::sync::{Mutex, Once};

#[cfg(feature = "service")]
mod service;

#[cfg(not(feature = "without-kit"))]
rustload_app::main!(run);

/// The benchmark's bare entry, without the kit (see Cargo.toml).
#[cfg(feature = "without-kit")]
#[no_mangle]
pub extern "C" fn rust_load() {
    let _ = panic::catch_unwind(run);
}

/// The application's work, using the standard library inside the launcher's load.
fn run() {
    report_panics_in_one_line();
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
/// threads before returning. They are POSIX threads, not `std::thread`s, so that the
/// sample links for glibc 2.4 too: a `std::thread` needs getauxval (glibc 2.16) and
/// pthread_setname_np (2.12). On the kit, `std::thread`s joined here are as safe.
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
