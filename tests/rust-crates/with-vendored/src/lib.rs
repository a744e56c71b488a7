//! Uses a crate from a vendored folder and one from Debian's registry in one build.
#[no_mangle]
pub extern "C" fn rust_load() {
    println!("[rust vendored] {}; pid {}", vendored_probe::origin(), unsafe { libc::getpid() });
}
