//! What `rust_load` does: pin the library, and run the application within it, one run
//! at a time, with SIGPIPE blocked.

use std::any::Any;
use std::cell::Cell;
use std::panic::{self, AssertUnwindSafe};
use std::sync::{Condvar, Mutex, MutexGuard, Once};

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

/// Where the last panic of a run's own thread was, "src/lib.rs:12:5": runs never overlap,
/// so one place serves (a thread-local with a destructor would register it under the
/// loader's lock).
static PANIC_AT: Mutex<Option<String>> = Mutex::new(None);
static NOTE_PANIC_PLACES: Once = Once::new();

/// Wraps the panic hook (the standard one, or the application's own set before) so that
/// it also notes where a panic of a run's thread was; the hook itself still writes.
fn note_panic_places() {
    NOTE_PANIC_PLACES.call_once(|| {
        let previous = panic::take_hook();
        panic::set_hook(Box::new(move |info| {
            if IN_RUN.try_with(Cell::get).unwrap_or(false) {
                if let Some(place) = info.location() {
                    *lock(&PANIC_AT) = Some(format!("{}:{}:{}", place.file(), place.line(), place.column()));
                }
            }
            previous(info);
        }));
    });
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
    note_panic_places();
    *lock(&PANIC_AT) = None;
    let blocked = SigpipeBlocked::new();
    IN_RUN.with(|in_run| in_run.set(true));
    let result = panic::catch_unwind(run);
    IN_RUN.with(|in_run| in_run.set(false));
    drop(blocked);
    if let Err(payload) = result {
        // One line that rustload try and run read: where, and the message.
        let place = lock(&PANIC_AT).take().map(|at| format!(" at {}", at)).unwrap_or_default();
        eprintln!("{}: the application panicked (caught, the host goes on){}: {}", name, place, message(&*payload));
        // With a backtrace above (RUST_BACKTRACE), where its addresses are in the library,
        // and which build it is (its line tables are in the debug file of that build-id).
        if matches!(std::env::var_os("RUST_BACKTRACE"), Some(value) if value != "0") {
            let base = load_address();
            let build = build_id(base).map(|id| format!(" (build-id {})", id)).unwrap_or_default();
            eprintln!(
                "{}: the library{} is loaded at {:#x} (rustload symbolize resolves the backtrace with it)",
                name, build, base
            );
        }
    }
}

/// The GNU build-id of the library the loader mapped at `base`, in hex, read from its
/// PT_NOTE segments in memory.
fn build_id(base: usize) -> Option<String> {
    struct Search {
        base: usize,
        id: Option<String>,
    }
    extern "C" fn each(info: *mut libc::dl_phdr_info, _size: libc::size_t, data: *mut libc::c_void) -> libc::c_int {
        // SAFETY: the loader passes its own entry, valid for the call; `data` is our Search.
        let (info, search) = unsafe { (&*info, &mut *(data as *mut Search)) };
        if info.dlpi_addr as usize != search.base {
            return 0;
        }
        for i in 0..info.dlpi_phnum as usize {
            // SAFETY: dlpi_phdr points at dlpi_phnum program headers of a mapped object.
            let header = unsafe { &*info.dlpi_phdr.add(i) };
            if header.p_type != libc::PT_NOTE {
                continue;
            }
            let start = search.base + header.p_vaddr as usize;
            // SAFETY: a PT_NOTE segment is mapped, p_memsz bytes from its address.
            let notes = unsafe { std::slice::from_raw_parts(start as *const u8, header.p_memsz as usize) };
            search.id = gnu_build_id(notes);
            if search.id.is_some() {
                return 1;
            }
        }
        1
    }
    let mut search = Search { base, id: None };
    let callback: unsafe extern "C" fn(*mut libc::dl_phdr_info, libc::size_t, *mut libc::c_void) -> libc::c_int = each;
    // SAFETY: the callback reads only what the loader gives it, during the call.
    unsafe { libc::dl_iterate_phdr(Some(callback), &mut search as *mut Search as *mut libc::c_void) };
    search.id
}

/// The descriptor of the NT_GNU_BUILD_ID note among `notes`, in hex.
fn gnu_build_id(notes: &[u8]) -> Option<String> {
    let word = |at: usize| notes.get(at..at + 4).map(|b| u32::from_ne_bytes([b[0], b[1], b[2], b[3]]) as usize);
    let align = |n: usize| (n + 3) & !3;
    let mut at = 0;
    while at + 12 <= notes.len() {
        let (name_size, desc_size, kind) = (word(at)?, word(at + 4)?, word(at + 8)?);
        let name = notes.get(at + 12..at + 12 + name_size)?;
        let desc_at = at + 12 + align(name_size);
        let desc = notes.get(desc_at..desc_at + desc_size)?;
        if kind == 3 && name == b"GNU\0" {
            return Some(desc.iter().map(|b| format!("{:02x}", b)).collect());
        }
        at = desc_at + align(desc_size);
    }
    None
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
