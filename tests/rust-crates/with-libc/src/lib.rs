//! An application library with one dependency, the libc crate, resolved offline from
//! Debian's librust-libc-dev. rust_load asks the C library, through the crate's bindings,
//! for the machine the kernel reports and for the process id, which must agree with the
//! standard library's: wrong bindings for armv5te would show here.

use std::ffi::CStr;

#[no_mangle]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust libc] rust_load: caught a panic, returning to the host");
    }
}

fn run() {
    let mut names: libc::utsname = unsafe { std::mem::zeroed() };
    assert_eq!(unsafe { libc::uname(&mut names) }, 0, "uname failed");
    let machine = unsafe { CStr::from_ptr(names.machine.as_ptr()) }.to_string_lossy();
    let pid = unsafe { libc::getpid() };
    let agrees = if pid as u32 == std::process::id() { "agrees" } else { "does not agree" };
    println!("[rust libc] uname machine: {}, and getpid {} with std::process::id", machine, agrees);
}
