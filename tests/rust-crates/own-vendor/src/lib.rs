//! An application library whose one dependency, hidden-dep, is in no registry: only in the
//! crate's own vendor/ folder, which its .cargo/config.toml names as cargo vendor does.

#[no_mangle]
pub extern "C" fn rust_load() {
    println!("[rust own vendor] {}", hidden_dep::WHERE_FROM);
}
