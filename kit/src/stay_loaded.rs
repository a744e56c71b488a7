//! Keeps the application library mapped after the launcher closes it: the library opens
//! its own file once more with RTLD_NODELETE, which the loader honours on a library it
//! has already loaded, so that no dlclose unmaps it.

use std::ffi::CStr;
use std::sync::Once;

/// Pins the library that holds this code; says on stderr, once, when it cannot.
pub fn stay_loaded(name: &str) {
    static PINNED: Once = Once::new();
    PINNED.call_once(|| pin_own_file(name));
}

fn pin_own_file(name: &str) {
    // SAFETY: dladdr only reads the loader's tables; the address is one of this library's
    // functions, and dli_fname points into the loader's record of the library, which
    // stays valid while the library is loaded, as it is while this runs.
    let mut info: libc::Dl_info = unsafe { std::mem::zeroed() };
    if unsafe { libc::dladdr(pin_own_file as *const libc::c_void, &mut info) } == 0 || info.dli_fname.is_null() {
        cannot_stay_loaded(name, "dladdr does not know this library");
        return;
    }
    // The handle is never closed: it is what keeps the library loaded.
    // SAFETY: dli_fname is a valid C string; the library is loaded already, so no
    // initialiser runs.
    let handle = unsafe { libc::dlopen(info.dli_fname, libc::RTLD_NOW | libc::RTLD_NODELETE) };
    if handle.is_null() {
        // SAFETY: dlerror returns null or a C string valid until the next dl call here.
        let error = unsafe { libc::dlerror() };
        if error.is_null() {
            cannot_stay_loaded(name, "dlopen failed");
        } else {
            cannot_stay_loaded(name, &unsafe { CStr::from_ptr(error) }.to_string_lossy());
        }
    }
}

fn cannot_stay_loaded(name: &str, reason: &str) {
    eprintln!("{}: cannot keep the library loaded ({}): threads or handlers it leaves may crash the host", name, reason);
}
