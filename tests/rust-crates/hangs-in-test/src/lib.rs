//! Two unit tests: one passes, the other waits for ever (as a test stuck on a lock does).

pub fn double(value: u32) -> u32 {
    value * 2
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn doubles() {
        assert_eq!(double(21), 42);
    }

    #[test]
    fn waits_for_ever() {
        println!("[hangs-in-test] waits_for_ever started");
        loop {
            std::thread::sleep(std::time::Duration::from_millis(200));
        }
    }
}
