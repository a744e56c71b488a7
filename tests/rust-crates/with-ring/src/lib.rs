//! An application library using ring: its build script compiles ring's C and assembly with
//! the C compiler the cc crate picks for the target, and ring chooses its ARMv7 code only
//! where the CPU says it has it, so on the ARMv5TE core it must take its plain code.
//! rust_load prints the SHA-256 digest of "abc" and of a million 'a's, and a SHA-256 HMAC.

use ring::{digest, hmac};

#[no_mangle]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust ring] rust_load: caught a panic, returning to the host");
    }
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|byte| format!("{:02x}", byte)).collect()
}

fn run() {
    println!("[rust ring] sha256(\"abc\") = {}", hex(digest::digest(&digest::SHA256, b"abc").as_ref()));
    let million = vec![b'a'; 1_000_000];
    println!("[rust ring] sha256(1000000 x 'a') = {}", hex(digest::digest(&digest::SHA256, &million).as_ref()));
    let key = hmac::Key::new(hmac::HMAC_SHA256, b"key");
    let tag = hmac::sign(&key, b"The quick brown fox jumps over the lazy dog");
    println!("[rust ring] hmac-sha256 = {}", hex(tag.as_ref()));
}
