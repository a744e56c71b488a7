//! Found only in tests/rust-crates/vendored: a build that sees this text used the folder.
pub fn origin() -> &'static str {
    "vendored_probe: found in the user's vendored folder"
}
