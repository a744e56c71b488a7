//! An application library that links a C library of the device's own, libsqlite3, by
//! soname: built with make app DEVICE=N, it needs the device's libsqlite3.so.0 and
//! nothing of glibc newer than the device's. rust_load prints what that library says.

use std::ffi::CStr;
use std::os::raw::{c_char, c_int};

#[link(name = "sqlite3")]
extern "C" {
    fn sqlite3_libversion() -> *const c_char;
    fn sqlite3_libversion_number() -> c_int;
}

#[no_mangle]
pub extern "C" fn rust_load() {
    let version = unsafe { CStr::from_ptr(sqlite3_libversion()) }.to_string_lossy();
    let number = unsafe { sqlite3_libversion_number() };
    println!("[rust sqlite3] the device's libsqlite3 is {version} ({number})");
}
