//! A library whose doc test, like its unit test, checks that it runs on the 32-bit ARM device.

/// The machine the code runs on: its architecture and the bytes of a pointer.
///
/// ```
/// assert_eq!(doc_tested::machine(), ("arm", 4));
/// ```
pub fn machine() -> (&'static str, usize) {
    (std::env::consts::ARCH, std::mem::size_of::<usize>())
}

#[cfg(test)]
mod tests {
    #[test]
    fn runs_on_the_device() {
        assert_eq!(super::machine(), ("arm", 4));
    }
}
