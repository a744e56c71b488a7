//! The application's work, written the natural way, in cases that each hang, crash or
//! end a host without the kit: threads joined in `run` that contend for a parking_lot
//! mutex, a multi-threaded tokio runtime doing a loopback echo, a signal handler left
//! installed, thread-local destructors (of a thread that ends, and of the thread that
//! runs `run`, at the host's exit), writes to a pipe whose reader has gone, a service
//! thread that `run` waits for and that runs on after it, and a panic; and a run that
//! starts the launcher again. Cargo features choose the cases; `all` runs every one, the
//! panic last.

rustload_app::main!(run);

fn run() {
    println!("[kit cases] run within rust_load");
    let loader_lock = LoaderLock::watch();
    #[cfg(feature = "threads")]
    threads();
    #[cfg(feature = "tokio-echo")]
    tokio_echo();
    #[cfg(feature = "signals")]
    signals();
    #[cfg(feature = "thread-locals")]
    thread_locals::check();
    #[cfg(feature = "broken-pipe")]
    broken_pipe();
    #[cfg(feature = "service")]
    service::start();
    #[cfg(feature = "reentry")]
    reentry();
    loader_lock.report();
    #[cfg(feature = "panicking")]
    panic!("the planned panic");
}

/// Whether the loader's lock stays held all through `run`, as it does inside a host's
/// dlopen: a thread started at the beginning calls dladdr, which takes that lock, and
/// cannot return before the host's dlopen does. Not waited for.
struct LoaderLock(std::sync::Arc<std::sync::atomic::AtomicBool>);

impl LoaderLock {
    fn watch() -> LoaderLock {
        let returned = std::sync::Arc::new(std::sync::atomic::AtomicBool::new(false));
        let for_thread = returned.clone();
        std::thread::spawn(move || {
            let mut info: libc::Dl_info = unsafe { std::mem::zeroed() };
            // SAFETY: dladdr only reads the loader's tables.
            unsafe { libc::dladdr(run as *const libc::c_void, &mut info) };
            for_thread.store(true, std::sync::atomic::Ordering::SeqCst);
        });
        LoaderLock(returned)
    }

    fn report(self) {
        if self.0.load(std::sync::atomic::Ordering::SeqCst) {
            println!("[kit cases] run ended with the loader's lock free");
        } else {
            println!("[kit cases] run ended within the host's dlopen: a thread's dladdr has waited all through it for the loader's lock");
        }
    }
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

#[cfg(feature = "thread-locals")]
mod thread_locals {
    //! A thread's thread-local destructors run as it ends, the last registered first, and
    //! one that a destructor registers runs too; the thread that runs `run` has its own
    //! run at the host's exit.
    use std::cell::RefCell;
    use std::sync::Mutex;

    static DROPPED: Mutex<Vec<&'static str>> = Mutex::new(Vec::new());

    struct Noted(&'static str);

    impl Drop for Noted {
        fn drop(&mut self) {
            DROPPED.lock().unwrap().push(self.0);
            if self.0 == "first" {
                LATE.with(|late| *late.borrow_mut() = Some(Noted("one registered by a destructor")));
            }
        }
    }

    struct AtExit;

    impl Drop for AtExit {
        fn drop(&mut self) {
            println!("[kit cases] thread-locals: the destructor of run's thread ran at the host's exit");
        }
    }

    thread_local! {
        static FIRST: RefCell<Option<Noted>> = RefCell::new(None);
        static SECOND: RefCell<Option<Noted>> = RefCell::new(None);
        static LATE: RefCell<Option<Noted>> = RefCell::new(None);
        static RUN_THREAD: RefCell<Option<AtExit>> = RefCell::new(None);
    }

    pub fn check() {
        DROPPED.lock().unwrap().clear();
        std::thread::spawn(|| {
            FIRST.with(|first| *first.borrow_mut() = Some(Noted("first")));
            SECOND.with(|second| *second.borrow_mut() = Some(Noted("second")));
        })
        .join()
        .unwrap();
        println!("[kit cases] thread-locals: a thread's destructors ran as it ended: {}", DROPPED.lock().unwrap().join(", "));
        RUN_THREAD.with(|run_thread| {
            run_thread.borrow_mut().get_or_insert_with(|| AtExit);
        });
    }
}

/// Writes to a pipe whose reader has gone, on run's thread and on a thread of its own, and
/// signal-hook's iterator closed the ordinary way, after its thread has ended (its close
/// writes to a self-pipe no one reads): each write fails with EPIPE, as in a Rust program,
/// rather than ending the host with SIGPIPE.
#[cfg(feature = "broken-pipe")]
fn broken_pipe() {
    use std::io::Write;
    use std::os::unix::io::FromRawFd;
    fn write_to_closed_pipe() -> std::io::ErrorKind {
        let mut ends = [0; 2];
        // SAFETY: pipe fills both descriptors, each owned once here.
        assert_eq!(unsafe { libc::pipe(ends.as_mut_ptr()) }, 0);
        drop(unsafe { std::fs::File::from_raw_fd(ends[0]) });
        let mut writer = unsafe { std::fs::File::from_raw_fd(ends[1]) };
        writer.write_all(b"nobody reads this").unwrap_err().kind()
    }
    let here = write_to_closed_pipe();
    let on_a_thread = std::thread::spawn(write_to_closed_pipe).join().unwrap();
    println!("[kit cases] broken pipe: a write on run's thread: {:?}, on its own thread: {:?}", here, on_a_thread);

    use signal_hook::consts::SIGUSR2;
    let mut signals = signal_hook::iterator::Signals::new(&[SIGUSR2]).unwrap();
    let handle = signals.handle();
    let waiter = std::thread::spawn(move || signals.forever().next());
    signal_hook::low_level::raise(SIGUSR2).unwrap();
    let received = waiter.join().unwrap();
    handle.close();
    println!("[kit cases] broken pipe: signal-hook's iterator got {:?}, and was closed after its thread ended", received);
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
        // On the thread that calls exit, with the host's mask: the kit blocked SIGPIPE
        // only while run ran.
        let mut mask: libc::sigset_t = unsafe { std::mem::zeroed() };
        // SAFETY: with no new set, pthread_sigmask only reads the thread's mask.
        let blocked = unsafe { libc::pthread_sigmask(libc::SIG_BLOCK, std::ptr::null(), &mut mask) == 0
            && libc::sigismember(&mask, libc::SIGPIPE) == 1 };
        println!("[kit cases] service: at the host's exit SIGPIPE is {}", if blocked { "still blocked" } else { "unblocked, as the host had it" });
        let _ = std::panic::catch_unwind(|| {
            if let Some((requests, thread)) = SERVICE.lock().unwrap().take() {
                let _ = requests.send(None);
                let _ = thread.join();
            }
        });
    }
}
