//! What `rust_load` does: pin the library, find out whether the load holds the loader's
//! lock, and run the application where it cannot hang the host.

use std::any::Any;
use std::cell::{Cell, RefCell};
use std::panic::{self, AssertUnwindSafe};
use std::ptr;
use std::sync::{Arc, Condvar, Mutex, MutexGuard, Once};
use std::time::Duration;

use crate::stay_loaded::stay_loaded;

/// How long the entry waits for the probe thread to get past the loader's lock. Only
/// which way `run` goes depends on it, never whether the host hangs: a probe that is
/// slower than this (a loaded machine) only sends `run` to its own thread.
const PROBE_WAIT: Duration = Duration::from_millis(1000);

/// Whether a run of the application is going on, on any thread, and its end: runs of
/// the application never overlap.
static RUNNING: Mutex<bool> = Mutex::new(false);
static RUN_ENDED: Condvar = Condvar::new();
/// The thread of a run that goes on after the host's dlopen: the process's exit joins it.
static DETACHED_RUN: Mutex<Option<libc::pthread_t>> = Mutex::new(None);

thread_local! {
    // Whether this thread is inside a run (a run that starts the launcher again).
    static IN_RUN: Cell<bool> = Cell::new(false);
    // Whether this thread is the kit's, running the application beside the host.
    static BESIDE_THE_HOST: Cell<bool> = Cell::new(false);
    // A thread-local with a destructor: a thread's first use of one registers the
    // destructor, which from glibc 2.18 on takes the loader's lock.
    static PROBE: RefCell<Option<String>> = RefCell::new(None);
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
    stay_loaded(name);
    if IN_RUN.with(Cell::get) {
        // Waiting for the run this thread is in would wait for good.
        eprintln!("{}: started again from within its own run, not started again", name);
        return;
    }

    // The probe: a thread that touches a thread-local with a destructor, reports, and
    // then either ends or runs the application, as the entry tells it. A POSIX thread,
    // not a std::thread, so that the kit needs nothing of glibc newer than 2.4.
    let probe = Arc::new(Probe { name, run, state: Mutex::new(ProbeState::default()), changed: Condvar::new() });
    let mut probe_thread: libc::pthread_t = 0;
    let for_thread = Arc::into_raw(Arc::clone(&probe)) as *mut libc::c_void;
    // SAFETY: probe_main takes over the reference counted in for_thread.
    let error = unsafe { libc::pthread_create(&mut probe_thread, ptr::null(), probe_main, for_thread) };
    if error != 0 {
        // SAFETY: no thread took it over.
        drop(unsafe { Arc::from_raw(for_thread as *const Probe) });
        // No thread: the application's own threads would fail the same way, and running
        // here is all there is.
        eprintln!("{}: cannot start a thread (error {}), running within rust_load", name, error);
        run_in_turn(name, run);
        return;
    }

    let state = lock(&probe.state);
    let (mut state, _) = probe
        .changed
        .wait_timeout_while(state, PROBE_WAIT, |state| !state.reported)
        .unwrap_or_else(|poisoned| poisoned.into_inner());
    if state.reported {
        // Nothing holds the probe back: run here, within rust_load, after any earlier run.
        state.run_here = Some(false);
        probe.changed.notify_all();
        drop(state);
        // SAFETY: the thread is joinable, and joined once.
        unsafe { libc::pthread_join(probe_thread, ptr::null_mut()) };
        run_in_turn(name, run);
        return;
    }
    // Held up, by the loader's lock: the probe runs the application once the host's load
    // lets it, and the process's exit waits for that run. Waiting here for an earlier run
    // could wait for the lock this load holds: that start is skipped.
    let mut running = lock(&RUNNING);
    let start_here = !*running;
    *running = true;
    drop(running);
    state.run_here = Some(start_here);
    probe.changed.notify_all();
    drop(state);
    if !start_here {
        eprintln!("{}: still running since an earlier start, not started again", name);
        return;
    }
    *lock(&DETACHED_RUN) = Some(probe_thread);
    wait_for_detached_run_at_exit();
}

/// What the probe thread and the entry tell each other.
struct Probe {
    name: &'static str,
    run: fn(),
    state: Mutex<ProbeState>,
    changed: Condvar,
}
#[derive(Default)]
struct ProbeState {
    /// The probe got past its first use of a thread-local with a destructor.
    reported: bool,
    /// Whether the probe runs the application, once the entry has decided.
    run_here: Option<bool>,
}

extern "C" fn probe_main(probe: *mut libc::c_void) -> *mut libc::c_void {
    // SAFETY: the entry handed this thread one reference to the probe.
    let probe = unsafe { Arc::from_raw(probe as *const Probe) };
    // Nothing may unwind out of a thread's C start function.
    let _ = panic::catch_unwind(AssertUnwindSafe(|| {
        PROBE.with(|probe| *probe.borrow_mut() = Some(String::new()));
        let mut state = lock(&probe.state);
        state.reported = true;
        probe.changed.notify_all();
        while state.run_here.is_none() {
            state = probe.changed.wait(state).unwrap_or_else(|poisoned| poisoned.into_inner());
        }
        let run_here = state.run_here == Some(true);
        drop(state);
        if run_here {
            BESIDE_THE_HOST.with(|beside| beside.set(true));
            run_caught(probe.name, probe.run);
        }
    }));
    ptr::null_mut()
}

/// Whether the application runs beside the host: on the kit's own thread, started under
/// the loader's lock, once the host's dlopen has returned. Within rust_load, false.
pub fn runs_beside_the_host() -> bool {
    BESIDE_THE_HOST.with(Cell::get)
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
}

fn lock<T>(mutex: &Mutex<T>) -> MutexGuard<'_, T> {
    mutex.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
}

/// Runs `run`, catching and reporting its panic; marks the run as over (the caller
/// marked it as going on).
fn run_caught(name: &str, run: fn()) {
    IN_RUN.with(|in_run| in_run.set(true));
    let result = panic::catch_unwind(run);
    IN_RUN.with(|in_run| in_run.set(false));
    if let Err(payload) = result {
        eprintln!("{}: the application panicked (caught, the host goes on): {}", name, message(&*payload));
        // With a backtrace above (RUST_BACKTRACE), where its addresses are in the library.
        if matches!(std::env::var_os("RUST_BACKTRACE"), Some(value) if value != "0") {
            eprintln!("{}: the library is loaded at {:#x} (rustload symbolize resolves the backtrace with it)", name, load_address());
        }
    }
    *lock(&RUNNING) = false;
    RUN_ENDED.notify_all();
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

fn wait_for_detached_run_at_exit() {
    static REGISTERED: Once = Once::new();
    REGISTERED.call_once(|| {
        // SAFETY: the handler is this library's code, which stays loaded (stay_loaded).
        unsafe { libc::atexit(join_detached_run) };
    });
}

extern "C" fn join_detached_run() {
    // Nothing may unwind out of here into the C library's exit.
    let _ = panic::catch_unwind(|| {
        let detached = lock(&DETACHED_RUN).take();
        if let Some(thread) = detached {
            // SAFETY: the thread is joinable, and taken out to be joined once.
            unsafe { libc::pthread_join(thread, ptr::null_mut()) };
        }
    });
}
