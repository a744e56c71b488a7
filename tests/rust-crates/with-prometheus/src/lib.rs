//! An application library using prometheus counters, which are built on AtomicU64: the
//! crate does not compile for a target without 64-bit atomics. rust_load counts past
//! 2^32 on an IntCounter and prints the registry in the text format.

use prometheus::{Encoder, IntCounter, Registry, TextEncoder};

#[no_mangle]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust prometheus] rust_load: caught a panic, returning to the host");
    }
}

fn run() {
    let starts = IntCounter::new("app_starts_total", "Starts of the application").expect("a valid counter");
    let registry = Registry::new();
    registry.register(Box::new(starts.clone())).expect("a new name");
    starts.inc_by(u32::MAX as u64);
    starts.inc_by(2);
    let mut text = Vec::new();
    TextEncoder::new().encode(&registry.gather(), &mut text).expect("text encoding");
    for line in String::from_utf8_lossy(&text).lines().filter(|line| !line.starts_with('#')) {
        println!("[rust prometheus] {}", line);
    }
}
