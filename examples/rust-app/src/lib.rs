//! A sample application library in Rust. Built as `librustapp.so` and placed at
//! /data/app/MAINAPP/lib/rustapp.so, it is what the launcher starts: the launcher calls
//! `rust_load` once, from its own initialiser, while the host is still loading it.

/// The entry the launcher looks up by this plain name and calls with no arguments.
#[no_mangle]
pub extern "C" fn rust_load() {
    // The standard library is fully usable here: allocation, formatting, the program's
    // arguments (captured by the standard library's own initialiser) and stdout.
    let words: Vec<String> = ["the", "application", "is", "running"].iter().map(|w| w.to_string()).collect();
    let arguments = if std::env::args().next().is_some() { "sees" } else { "does not see" };
    println!("[rust app] rust_load: {}, and {} the host's arguments", words.join(" "), arguments);
}
