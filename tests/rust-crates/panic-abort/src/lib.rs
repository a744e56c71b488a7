//! An application library built with panic = "abort". Its entry prints one line and
//! panics; with nothing to unwind, catch_unwind cannot catch it, and the panic ends the
//! host's process (SIGABRT) before rust_load returns.

#[no_mangle]
pub extern "C" fn rust_load() {
    println!("[rust abort] rust_load: about to panic under panic = \"abort\"");
    if std::panic::catch_unwind(|| panic!("the entry's work failed")).is_err() {
        println!("[rust abort] rust_load: caught the panic, which panic = \"abort\" never lets happen");
    }
}
