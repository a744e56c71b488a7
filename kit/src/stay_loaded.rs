//! Keeps the application library mapped after the launcher closes it: the library opens
//! its own file once more with RTLD_NODELETE, which the loader honours on a library it
//! has already loaded, so that no dlclose unmaps it.

use std::ffi::CStr;
use std::sync::Once;

/// Pins the library that holds this code; says on stderr, once, when it cannot.
pub fn stay_loaded(name: &str) {
    static PINNED: Once = Once::new();
    PINNED.call_once(|| {
        if let Err(reason) = pin_own_file() {
            eprintln!("{}: cannot keep the library loaded ({}): threads or handlers it leaves may crash the host", name, reason);
        }
    });
}

fn pin_own_file() -> Result<(), String> {
    // SAFETY: dladdr only reads the loader's tables; the address is one of this library's
    // functions, and dli_fname points into the loader's record of the library, which
    // stays valid while the library is loaded, as it is while this runs.
    let path = unsafe {
        let mut info: libc::Dl_info = std::mem::zeroed();
        if libc::dladdr(pin_own_file as *const libc::c_void, &mut info) == 0 || info.dli_fname.is_null() {
            return Err("dladdr does not know this library".to_string());
        }
        CStr::from_ptr(info.dli_fname).to_owned()
    };
    // The handle is never closed: it is what keeps the library loaded.
    // SAFETY: path is a valid C string; the library is loaded already, so no
    // initialiser runs.
    let handle = unsafe { libc::dlopen(path.as_ptr(), libc::RTLD_NOW | libc::RTLD_NODELETE) };
    if handle.is_null() {
        // SAFETY: dlerror returns null or a C string valid until the next dl call here.
        let error = unsafe { libc::dlerror() };
        let reason = if error.is_null() { "dlopen failed".to_string() } else { unsafe { CStr::from_ptr(error) }.to_string_lossy().into_owned() };
        return Err(format!("{}: {}", path.to_string_lossy(), reason));
    }
    Ok(())
}
