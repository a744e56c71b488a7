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
//! - registers every thread-local destructor of the library (the standard library's and
//!   every crate's) on a list of its own for each thread, without the loader's lock, so
//!   that `run` may wait for its threads even inside a host's `dlopen`: their
//!   destructors run as each thread ends, last registered first, and those of the thread
//!   that calls `exit` at the process's exit;
//! - blocks SIGPIPE on the thread that runs `run` while it runs, so that a write of the
//!   application to a closed pipe or socket fails with `EPIPE`, as in a Rust program,
//!   whatever the host does with SIGPIPE.
//!
//! `run` runs within `rust_load` in every host. Each start runs `run` once, and runs
//! never overlap: a start waits for an earlier run to end.

#[cfg(all(panic = "abort", not(feature = "panic-abort")))]
compile_error!(
    "rustload-app: this build says panic = \"abort\", so a panic of the application would end the \
     host's process, and the kit could not catch it. Set panic = \"unwind\" in the crate's \
     [profile.release]; or, to accept that a panic ends the host, give the dependency \
     features = [\"panic-abort\"]."
);

mod entry;
mod sigpipe;
mod stay_loaded;
mod thread_exit;

#[doc(hidden)]
pub use entry::start;
#[allow(deprecated)]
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
