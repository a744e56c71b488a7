//! Thread-local destructors registered without the loader's lock. The standard library
//! registers each thread-local destructor through `__cxa_thread_atexit_impl` where the
//! link finds one; glibc's (2.18 and later) takes the loader's lock to find the library
//! that owns the destructor and keep it loaded, so a thread that `run` waits for, inside
//! a host's `dlopen`, would wait for that lock for good. The kit defines the function
//! itself, hidden, so that every registration of the library (the standard library's
//! and every crate's) comes here: a list per thread, kept in a POSIX thread key whose
//! destructor runs it when the thread ends, last registered first, as glibc runs its
//! own. The library never unloads (stay_loaded), so glibc's bookkeeping buys it nothing.

use std::mem;
use std::sync::atomic::{AtomicUsize, Ordering};

use libc::{c_int, c_void, pthread_key_t};

use crate::sigpipe::SigpipeBlocked;

// The definition below is the library's own: hidden, so that no dynamic symbol names it
// and the link binds the standard library's (weak) reference to it, not to glibc's.
std::arch::global_asm!(".globl __cxa_thread_atexit_impl", ".hidden __cxa_thread_atexit_impl");

/// One destructor to run, and the ones registered on the thread before it.
struct Destructor {
    run: unsafe extern "C" fn(*mut c_void),
    object: *mut c_void,
    next: *mut Destructor,
}

/// The thread key (plus one; 0 until it is made), whose value on each thread is the head
/// of that thread's list.
static KEY: AtomicUsize = AtomicUsize::new(0);

fn key() -> Option<pthread_key_t> {
    let made = KEY.load(Ordering::Acquire);
    if made != 0 {
        return Some((made - 1) as pthread_key_t);
    }
    let mut key: pthread_key_t = 0;
    // SAFETY: run_at_thread_end is this library's code, which stays loaded.
    if unsafe { libc::pthread_key_create(&mut key, Some(run_at_thread_end)) } != 0 {
        return None;
    }
    match KEY.compare_exchange(0, key as usize + 1, Ordering::AcqRel, Ordering::Acquire) {
        Ok(_) => Some(key),
        Err(first) => {
            // Another thread made one first: that one serves every thread.
            // SAFETY: this key was never given a value.
            unsafe { libc::pthread_key_delete(key) };
            Some((first - 1) as pthread_key_t)
        }
    }
}

/// Registers `run(object)` to run when the calling thread ends: what glibc's function of
/// this name does, without the loader's lock. Only libc's allocator and thread keys are
/// used here: no thread-local of Rust's, no lock, no global allocator, and no panic.
#[export_name = "__cxa_thread_atexit_impl"]
pub unsafe extern "C" fn register(run: unsafe extern "C" fn(*mut c_void), object: *mut c_void, _dso: *mut c_void) -> c_int {
    let key = match key() {
        Some(key) => key,
        None => return -1,
    };
    let node = libc::malloc(mem::size_of::<Destructor>()) as *mut Destructor;
    if node.is_null() {
        return -1;
    }
    node.write(Destructor { run, object, next: libc::pthread_getspecific(key) as *mut Destructor });
    if libc::pthread_setspecific(key, node as *const c_void) != 0 {
        libc::free(node as *mut c_void);
        return -1;
    }
    0
}

/// The key's destructor, as the thread ends: the list was taken off the key to call it.
unsafe extern "C" fn run_at_thread_end(head: *mut c_void) {
    let key = (KEY.load(Ordering::Acquire) - 1) as pthread_key_t;
    // Given back to the key, so that a destructor that registers another puts it at the
    // head, to run next.
    libc::pthread_setspecific(key, head);
    run_list(key);
}

/// Runs the calling thread's destructors, last registered first, with those that they
/// register in turn, until none is left.
unsafe fn run_list(key: pthread_key_t) {
    loop {
        let node = libc::pthread_getspecific(key) as *mut Destructor;
        if node.is_null() {
            return;
        }
        let Destructor { run, object, next } = node.read();
        libc::pthread_setspecific(key, next as *const c_void);
        libc::free(node as *mut c_void);
        run(object);
    }
}

/// At the process's exit, the destructors of the thread that calls `exit` (the host's
/// main thread, most often), as glibc runs that thread's at exit: a thread key's
/// destructor runs only when a thread ends, which the exiting thread does not.
pub fn run_at_exit() {
    static REGISTERED: AtomicUsize = AtomicUsize::new(0);
    if REGISTERED.swap(1, Ordering::AcqRel) == 0 {
        // SAFETY: the handler is this library's code, which stays loaded.
        unsafe { libc::atexit(run_exiting_threads) };
    }
}

extern "C" fn run_exiting_threads() {
    let made = KEY.load(Ordering::Acquire);
    if made == 0 || unsafe { libc::pthread_getspecific((made - 1) as pthread_key_t) }.is_null() {
        return;
    }
    let _blocked = SigpipeBlocked::new();
    // SAFETY: the key is made, and the list is this thread's.
    unsafe { run_list((made - 1) as pthread_key_t) };
}
