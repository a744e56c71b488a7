//! An application library with ring, from Debian's librust-ring-dev. ring ships assembly
//! for ARMv7 and NEON and picks it, or its portable code, after reading the CPU's features
//! with getauxval(AT_HWCAP). rust_load prints the SHA-256 digests of "abc" and of a
//! million 'a's and a SHA-256 HMAC (the standard test vectors), seals and opens a message
//! with AES-GCM and with ChaCha20-Poly1305, and agrees on a key by X25519 and by P-256:
//! each must come out right on an ARMv5TE core, which has neither ARMv7 nor NEON. Its
//! build script compiles ring's C and assembly with the compiler the cc crate picks.

use ring::{aead, agreement, digest, hmac, rand};

#[no_mangle]
pub extern "C" fn rust_load() {
    if std::panic::catch_unwind(run).is_err() {
        eprintln!("[rust ring] rust_load: caught a panic, returning to the host");
    }
}

fn round_trips(algorithm: &'static aead::Algorithm) -> bool {
    let key = aead::LessSafeKey::new(aead::UnboundKey::new(algorithm, &[7u8; 32][..algorithm.key_len()]).unwrap());
    let message = b"rust_load on an ARMv5TE core";
    let mut sealed = message.to_vec();
    key.seal_in_place_append_tag(aead::Nonce::assume_unique_for_key([1; 12]), aead::Aad::empty(), &mut sealed)
        .unwrap();
    let sealed_len = sealed.len();
    let opened = key
        .open_in_place(aead::Nonce::assume_unique_for_key([1; 12]), aead::Aad::empty(), &mut sealed)
        .unwrap();
    sealed_len == message.len() + algorithm.tag_len() && opened == message
}

fn agrees(algorithm: &'static agreement::Algorithm) -> bool {
    let random = rand::SystemRandom::new();
    let ours = agreement::EphemeralPrivateKey::generate(algorithm, &random).unwrap();
    let theirs = agreement::EphemeralPrivateKey::generate(algorithm, &random).unwrap();
    let our_public = agreement::UnparsedPublicKey::new(algorithm, ours.compute_public_key().unwrap().as_ref().to_vec());
    let their_public =
        agreement::UnparsedPublicKey::new(algorithm, theirs.compute_public_key().unwrap().as_ref().to_vec());
    let one = agreement::agree_ephemeral(ours, &their_public, (), |k| Ok(k.to_vec())).unwrap();
    let two = agreement::agree_ephemeral(theirs, &our_public, (), |k| Ok(k.to_vec())).unwrap();
    one == two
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
    let word = |ok: bool| if ok { "round-trips" } else { "FAILS" };
    println!(
        "[rust ring] AES-256-GCM {}, ChaCha20-Poly1305 {}",
        word(round_trips(&aead::AES_256_GCM)),
        word(round_trips(&aead::CHACHA20_POLY1305))
    );
    let word = |ok: bool| if ok { "agree" } else { "DISAGREE" };
    println!("[rust ring] X25519 keys {}, P-256 keys {}", word(agrees(&agreement::X25519)), word(agrees(&agreement::ECDH_P256)));
}
