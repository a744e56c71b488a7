//! An application library whose entry starts a thread that uses a thread-local with a
//! destructor, and waits for it. From glibc 2.18 on, registering that destructor takes the
//! loader's lock, which a host that opens the launcher holds while rust_load runs: there
//! the thread and the entry wait for ever. An older glibc registers it without the lock.

use std::cell::RefCell;

struct Greeting(String);

impl Drop for Greeting {
    fn drop(&mut self) {
        println!("[rust thread-local] the thread's greeting dropped: {}", self.0);
    }
}

thread_local! {
    static GREETING: RefCell<Option<Greeting>> = const { RefCell::new(None) };
}

#[no_mangle]
pub extern "C" fn rust_load() {
    let thread = std::thread::spawn(|| {
        GREETING.with(|g| *g.borrow_mut() = Some(Greeting("hello".to_string())));
    });
    let joined = thread.join().is_ok();
    println!("[rust thread-local] rust_load joined its thread: {}", joined);
}
