//! A library whose tests pass on a 64-bit host, and one of which fails on the 32-bit device.

/// The bytes a length takes when written as a usize.
pub fn length_bytes(length: usize) -> Vec<u8> {
    length.to_le_bytes().to_vec()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn round_trips_a_length() {
        let bytes = length_bytes(300);
        assert_eq!(bytes[..2], [44, 1]);
    }

    #[test]
    fn a_length_takes_8_bytes() {
        assert_eq!(length_bytes(1).len(), 8);
    }
}
