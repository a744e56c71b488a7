//! The application's work, written the natural way, in cases that each hang, crash or
//! end a host without the kit: threads joined in `run` that contend for a parking_lot
//! mutex, a multi-threaded tokio runtime doing a loopback echo, a signal handler left
//! installed, a service thread that `run` waits for and that runs on after it, and a
//! panic; and a run that starts the launcher again. Cargo features choose the cases; `all`
//! runs every one, the panic last.

rustload_app::main!(run);

fn run() {
    let beside = rustload_app::runs_beside_the_host();
    println!("[kit cases] run {}", if beside { "on the kit's thread" } else { "within rust_load" });
    #[cfg(feature = "threads")]
    threads();
    #[cfg(feature = "tokio-echo")]
    tokio_echo();
    #[cfg(feature = "signals")]
    signals();
    #[cfg(feature = "service")]
    service::start();
    #[cfg(feature = "reentry")]
    reentry();
    #[cfg(feature = "panicking")]
    panic!("the planned panic");
}

#[cfg(feature = "threads")]
fn threads() {
    let counter = parking_lot::Mutex::new(0u32);
    std::thread::scope(|scope| {
        for _ in 0..4 {
            scope.spawn(|| {
                for _ in 0..1000 {
                    *counter.lock() += 1;
                }
            });
        }
    });
    println!("[kit cases] threads: 4 threads joined, {} increments under a parking_lot mutex", counter.into_inner());
}

#[cfg(feature = "tokio-echo")]
fn tokio_echo() {
    use tokio::io::{AsyncReadExt, AsyncWriteExt};
    let runtime = tokio::runtime::Builder::new_multi_thread().worker_threads(2).enable_io().build().unwrap();
    let echoed = runtime.block_on(async {
        let listener = tokio::net::TcpListener::bind("127.0.0.1:0").await.unwrap();
        let address = listener.local_addr().unwrap();
        let server = tokio::spawn(async move {
            let (mut socket, _) = listener.accept().await.unwrap();
            let mut buffer = [0u8; 64];
            let length = socket.read(&mut buffer).await.unwrap();
            socket.write_all(&buffer[..length]).await.unwrap();
        });
        let mut client = tokio::net::TcpStream::connect(address).await.unwrap();
        client.write_all(b"hello").await.unwrap();
        let mut answer = Vec::new();
        client.read_to_end(&mut answer).await.unwrap();
        server.await.unwrap();
        String::from_utf8(answer).unwrap()
    });
    println!("[kit cases] tokio: {:?} echoed over 127.0.0.1 by a 2-worker runtime", echoed);
}

/// A handler that stays installed after `run` returns: a later start raises the signal
/// again, after the launcher has closed the library.
#[cfg(feature = "signals")]
fn signals() {
    use std::sync::atomic::{AtomicUsize, Ordering};
    use std::sync::Once;
    static HANDLED: AtomicUsize = AtomicUsize::new(0);
    static REGISTERED: Once = Once::new();
    REGISTERED.call_once(|| {
        // SAFETY: the handler only increments an atomic.
        unsafe { signal_hook::low_level::register(signal_hook::consts::SIGUSR1, || { HANDLED.fetch_add(1, Ordering::SeqCst); }) }
            .unwrap();
    });
    let before = HANDLED.load(Ordering::SeqCst);
    signal_hook::low_level::raise(signal_hook::consts::SIGUSR1).unwrap();
    let handled = HANDLED.load(Ordering::SeqCst) == before + 1;
    println!("[kit cases] signal-hook: SIGUSR1 raised, {}", if handled { "handled" } else { "NOT handled" });
}

/// Calls the launcher's app_start from within the run, where the host has it in its
/// global scope (preloaded or needed): the kit must not wait for the run it is in.
#[cfg(feature = "reentry")]
fn reentry() {
    // SAFETY: app_start, where found, is the launcher's `int app_start(void)`.
    unsafe {
        let app_start = libc::dlsym(libc::RTLD_DEFAULT, b"app_start\0".as_ptr() as *const libc::c_char);
        if !app_start.is_null() {
            let app_start: extern "C" fn() -> libc::c_int = std::mem::transmute(app_start);
            println!("[kit cases] app_start from within run returned {}", app_start());
        }
    }
}

#[cfg(feature = "service")]
mod service {
    //! A service thread that the first `run` waits for, which answers each later start,
    //! and which an exit handler stops when the host exits.
    use std::sync::mpsc::{channel, Receiver, Sender};
    use std::sync::Mutex;
    use std::thread::{self, JoinHandle};

    static SERVICE: Mutex<Option<(Sender<Option<Sender<usize>>>, JoinHandle<()>)>> = Mutex::new(None);

    pub fn start() {
        let mut service = SERVICE.lock().unwrap();
        if service.is_none() {
            let (requests, incoming) = channel();
            let (ready, is_ready) = channel();
            let thread = thread::spawn(move || serve(ready, incoming));
            is_ready.recv().unwrap();
            println!("[kit cases] service: ready, and runs on after run returns");
            *service = Some((requests, thread));
            // SAFETY: stop is this library's code, which the kit keeps loaded.
            unsafe { libc::atexit(stop) };
        }
        let (answer, answered) = channel();
        service.as_ref().unwrap().0.send(Some(answer)).unwrap();
        println!("[kit cases] service: answered start {}", answered.recv().unwrap());
    }

    fn serve(ready: Sender<()>, incoming: Receiver<Option<Sender<usize>>>) {
        ready.send(()).unwrap();
        let mut starts = 0;
        while let Ok(Some(answer)) = incoming.recv() {
            starts += 1;
            let _ = answer.send(starts);
        }
        println!("[kit cases] service: stopping at the host's exit, after {} start(s)", starts);
    }

    extern "C" fn stop() {
        let _ = std::panic::catch_unwind(|| {
            if let Some((requests, thread)) = SERVICE.lock().unwrap().take() {
                let _ = requests.send(None);
                let _ = thread.join();
            }
        });
    }
}
