//! An application library whose entry lacks #[no_mangle], the easiest mistake to make: it
//! builds, and exports no rust_load, only a mangled name, so the launcher cannot call it.

pub extern "C" fn rust_load() {
    println!("[rust no entry] never called by the launcher");
}
