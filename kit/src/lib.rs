//! The entry of an application library that the launcher starts. The application writes
//!
//! ```ignore
//! rustload_app::main!(run);
//! fn run() { /* the application's work */ }
//! ```
//!
//! and the macro defines `rust_load`, which the launcher calls while the host is loading
//! it. Around `run` the kit:
//! - catches every panic of `run` and reports it on stderr with the application's name,
//!   so that none reaches the host;
//! - keeps the library loaded for the life of the process (it opens its own file with
//!   `RTLD_NODELETE`), so that threads, signal handlers, exit handlers and thread-local
//!   destructors left behind by `run` never run unmapped code;
//! - never lets `run` hang the host under the loader's lock: where the load holds that
//!   lock (a host's `dlopen` on glibc 2.18 and later), `run` goes on a thread of its own
//!   once the host's `dlopen` returns, and the process's exit waits for it; elsewhere
//!   `run` runs within `rust_load`.
//!
//! Each start runs `run` once, and runs never overlap: a start waits for an earlier run
//! to end, except under the loader's lock, where it says so on stderr and starts nothing.

#[cfg(all(panic = "abort", not(feature = "panic-abort")))]
compile_error!(
    "rustload-app: this build says panic = \"abort\", so a panic of the application would end the \
     host's process, and the kit could not catch it. Set panic = \"unwind\" in the crate's \
     [profile.release]; or, to accept that a panic ends the host, give the dependency \
     features = [\"panic-abort\"]."
);

mod entry;
mod stay_loaded;

#[doc(hidden)]
pub use entry::start;
pub use entry::runs_beside_the_host;

/// Defines the entry `rust_load`, which runs the function `run` (a `fn()`) as the
/// application. The application's name in messages is the crate's package name.
#[macro_export]
macro_rules! main {
    ($run:path) => {
        /// Tells rustload-check that this library keeps itself loaded (the kit opens it
        /// again with RTLD_NODELETE), so that what it leaves in the host is no fault.
        #[no_mangle]
        #[allow(non_upper_case_globals)]
        pub static rustload_app_stays_loaded: u8 = 1;

        /// The entry the launcher looks up by this plain name and calls with no arguments.
        #[no_mangle]
        pub extern "C" fn rust_load() {
            $crate::start(env!("CARGO_PKG_NAME"), $run);
        }
    };
}
