//! An application library with unit tests that hold only where they run on the device:
//! cargo test builds them into a program of their own even though the crate is a cdylib.

use std::sync::{Arc, Mutex};

/// The sum of 1..=n, counted by four threads under a Mutex.
pub fn counted_by_threads(n: u32) -> u32 {
    let total = Arc::new(Mutex::new(0));
    let threads: Vec<_> = (0..4)
        .map(|t| {
            let total = Arc::clone(&total);
            std::thread::spawn(move || {
                for i in (1..=n).filter(|i| i % 4 == t) {
                    *total.lock().unwrap() += i;
                }
            })
        })
        .collect();
    for thread in threads {
        thread.join().unwrap();
    }
    let sum = *total.lock().unwrap();
    sum
}

#[no_mangle]
pub extern "C" fn rust_load() {
    println!("[rust device tests] {}", counted_by_threads(100));
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn runs_on_the_32_bit_arm_device() {
        assert_eq!((std::env::consts::ARCH, std::mem::size_of::<usize>()), ("arm", 4));
    }

    #[test]
    fn threads_count_right() {
        assert_eq!(counted_by_threads(100), 5050);
    }

    #[test]
    fn panics_unwind_to_the_test() {
        assert!(std::panic::catch_unwind(|| panic!("caught")).is_err());
    }
}
