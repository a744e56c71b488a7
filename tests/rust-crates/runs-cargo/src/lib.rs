//! A library whose test builds a small program with the cargo that runs the tests.

/// What the program built by the test prints.
pub const GREETING: &str = "built by a cargo that a test started";
