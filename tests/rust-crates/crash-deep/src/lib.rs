//! An application library on the kit whose run crashes two calls deep in its own code:
//! `run` calls `write_twice`, which calls `write_through` with a null pointer, and the write at line 25 faults
//! (SIGSEGV). With CRASH_BY=panic it panics at line 23 instead, which the kit catches and
//! reports, with the library's load address, as the host goes on.

rustload_app::main!(run);

fn run() {
    println!("[rust crash] run: about to crash two calls deep");
    write_twice(std::hint::black_box(std::ptr::null_mut()));
}

#[inline(never)]
fn write_twice(target: *mut u32) {
    write_through(target, 7);
    write_through(target, 8);
}

#[inline(never)]
fn write_through(target: *mut u32, value: u32) {
    if std::env::var_os("CRASH_BY").is_some_and(|by| by == "panic") {
        // The panic is the caller's wish: no write happens.
        panic!("crash_deep_app: the planned panic in write_through");
    }
    unsafe { std::ptr::write_volatile(target, value) };
}
