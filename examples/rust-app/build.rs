//! Links the library with -z nodelete. The launcher closes the application library when
//! rust_load returns; an application whose threads run on after that (the service
//! variant, or any real service) must stay mapped, or those threads die of SIGSEGV
//! once the library's code is unmapped under them.
fn main() {
    println!("cargo:rustc-cdylib-link-arg=-Wl,-z,nodelete");
    println!("cargo:rerun-if-changed=build.rs");
}
