//! The usual shape of a service: its work runs on a thread of its own, started by the
//! first `rust_load`, and goes on after `rust_load` returns and the launcher has closed
//! the library (which the kit keeps mapped). A later start asks the running service to
//! report; the host's exit stops it.

use std::sync::mpsc::{channel, Receiver, Sender};
use std::sync::Mutex;
use std::thread::{self, JoinHandle};

enum Request {
    Report(Sender<()>),
    Stop,
}

static SERVICE: Mutex<Option<(Sender<Request>, JoinHandle<()>)>> = Mutex::new(None);

extern "C" {
    fn atexit(function: extern "C" fn()) -> i32;
}

pub fn start() {
    let mut service = SERVICE.lock().unwrap();
    if let Some((requests, _)) = service.as_ref() {
        // Wait for the answer, so that the service's line comes before ours.
        let (answer, answered) = channel();
        requests.send(Request::Report(answer)).unwrap();
        answered.recv().unwrap();
    } else {
        let (requests, incoming) = channel();
        *service = Some((requests, thread::spawn(move || serve(incoming))));
        // Stopped and joined when the host exits, so that its last words are not cut off.
        unsafe { atexit(stop) };
    }
    println!("[rust app] rust_load: returning, the service keeps running on its own thread");
}

fn serve(incoming: Receiver<Request>) {
    let mut starts = 1;
    for request in incoming {
        match request {
            Request::Report(answer) => {
                starts += 1;
                println!("[rust app] service: still running since the first start ({starts} starts)");
                let _ = answer.send(());
            }
            Request::Stop => break,
        }
    }
    println!("[rust app] service: stopping, the host exits");
}

extern "C" fn stop() {
    // Nothing may unwind out of here into the C library's exit.
    let _ = std::panic::catch_unwind(|| {
        if let Some((requests, thread)) = SERVICE.lock().unwrap().take() {
            let _ = requests.send(Request::Stop);
            let _ = thread.join();
        }
    });
}
