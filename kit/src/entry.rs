//! What `rust_load` does: pin the library, and run the application within it, one run
//! at a time, with SIGPIPE blocked.

use std::any::Any;
use std::cell::Cell;
use std::panic::{self, AssertUnwindSafe};
use std::sync::{Condvar, Mutex, MutexGuard};

use crate::sigpipe::SigpipeBlocked;
use crate::stay_loaded::stay_loaded;
use crate::thread_exit;

/// Whether a run of the application is going on, on any thread, and its end: runs of
/// the application never overlap.
static RUNNING: Mutex<bool> = Mutex::new(false);
static RUN_ENDED: Condvar = Condvar::new();

thread_local! {
    // Whether this thread is inside a run (a run that starts the launcher again).
    static IN_RUN: Cell<bool> = Cell::new(false);
}

/// Runs the application `run` for the entry `rust_load` of the application `name`.
pub fn start(name: &'static str, run: fn()) {
    // Nothing may unwind out of here into the launcher's C frames.
    let started = panic::catch_unwind(AssertUnwindSafe(|| start_once(name, run)));
    if started.is_err() {
        eprintln!("{}: rust_load failed to start the application", name);
    }
}

fn start_once(name: &'static str, run: fn()) {
    // First, so that nothing the run leaves behind (its thread-local destructors
    // included, which no longer keep the library loaded as glibc's would) runs unmapped.
    stay_loaded(name);
    thread_exit::run_at_exit();
    if IN_RUN.with(Cell::get) {
        // Waiting for the run this thread is in would wait for good.
        eprintln!("{}: started again from within its own run, not started again", name);
        return;
    }
    run_in_turn(name, run);
}

/// Always false: the application runs within `rust_load` in every host.
#[deprecated(note = "the application runs within rust_load in every host: this is always false")]
pub fn runs_beside_the_host() -> bool {
    false
}

/// Runs `run` on this thread once no other run is going on.
fn run_in_turn(name: &str, run: fn()) {
    let mut running = lock(&RUNNING);
    while *running {
        running = RUN_ENDED.wait(running).unwrap_or_else(|poisoned| poisoned.into_inner());
    }
    *running = true;
    drop(running);
    run_caught(name, run);
    *lock(&RUNNING) = false;
    RUN_ENDED.notify_all();
}

fn lock<T>(mutex: &Mutex<T>) -> MutexGuard<'_, T> {
    mutex.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
}

/// Runs `run` with SIGPIPE blocked, catching and reporting its panic.
fn run_caught(name: &str, run: fn()) {
    let blocked = SigpipeBlocked::new();
    IN_RUN.with(|in_run| in_run.set(true));
    let result = panic::catch_unwind(run);
    IN_RUN.with(|in_run| in_run.set(false));
    drop(blocked);
    if let Err(payload) = result {
        eprintln!("{}: the application panicked (caught, the host goes on): {}", name, message(&*payload));
        // With a backtrace above (RUST_BACKTRACE), where its addresses are in the library.
        if matches!(std::env::var_os("RUST_BACKTRACE"), Some(value) if value != "0") {
            eprintln!("{}: the library is loaded at {:#x} (rustload symbolize resolves the backtrace with it)", name, load_address());
        }
    }
}

/// Where the loader mapped this library: a backtrace's addresses less this are the
/// library's own, which its line tables resolve afterwards.
fn load_address() -> usize {
    // SAFETY: dladdr only reads the loader's tables; the address is this library's.
    let mut info: libc::Dl_info = unsafe { std::mem::zeroed() };
    if unsafe { libc::dladdr(load_address as *const libc::c_void, &mut info) } == 0 {
        return 0;
    }
    info.dli_fbase as usize
}

fn message(payload: &(dyn Any + Send)) -> &str {
    payload
        .downcast_ref::<&str>()
        .copied()
        .or_else(|| payload.downcast_ref::<String>().map(String::as_str))
        .unwrap_or("(no message)")
}
