//! A write to a closed pipe or socket fails with EPIPE, as in a Rust program, whose
//! runtime ignores SIGPIPE before main: the host's disposition of SIGPIPE (most often the
//! default, which ends the process) is left as it is, and SIGPIPE is blocked instead on
//! the thread that runs the application, while it runs. The threads it starts inherit
//! that mask and keep it.

use std::mem::MaybeUninit;
use std::ptr;

/// SIGPIPE blocked on this thread until dropped; a SIGPIPE left pending by a write then
/// is consumed before the thread's mask is given back.
pub struct SigpipeBlocked {
    /// The thread had SIGPIPE blocked already: it is left as it was.
    was_blocked: bool,
}

fn sigpipe_only() -> libc::sigset_t {
    // SAFETY: sigemptyset initialises the set.
    unsafe {
        let mut set = MaybeUninit::<libc::sigset_t>::uninit();
        libc::sigemptyset(set.as_mut_ptr());
        libc::sigaddset(set.as_mut_ptr(), libc::SIGPIPE);
        set.assume_init()
    }
}

impl SigpipeBlocked {
    pub fn new() -> SigpipeBlocked {
        let set = sigpipe_only();
        // SAFETY: both sets are valid; pthread_sigmask fills the old one.
        let was_blocked = unsafe {
            let mut old = MaybeUninit::<libc::sigset_t>::uninit();
            libc::sigemptyset(old.as_mut_ptr());
            libc::pthread_sigmask(libc::SIG_BLOCK, &set, old.as_mut_ptr()) != 0
                || libc::sigismember(old.as_ptr(), libc::SIGPIPE) == 1
        };
        SigpipeBlocked { was_blocked }
    }
}

impl Drop for SigpipeBlocked {
    fn drop(&mut self) {
        if self.was_blocked {
            return;
        }
        let set = sigpipe_only();
        // SAFETY: the sets are valid; a zero timeout only polls.
        unsafe {
            let mut pending = MaybeUninit::<libc::sigset_t>::uninit();
            libc::sigemptyset(pending.as_mut_ptr());
            if libc::sigpending(pending.as_mut_ptr()) == 0 && libc::sigismember(pending.as_ptr(), libc::SIGPIPE) == 1 {
                let no_wait = libc::timespec { tv_sec: 0, tv_nsec: 0 };
                libc::sigtimedwait(&set, ptr::null_mut(), &no_wait);
            }
            libc::pthread_sigmask(libc::SIG_UNBLOCK, &set, ptr::null_mut());
        }
    }
}
