//! As a compile-test harness does: the test writes a crate and builds it with the cargo
//! that runs it (CARGO), taking its settings from the environment alone. The program it
//! builds must be one for the device: a 32-bit ARM ELF.

use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;

fn files_named(dir: &Path, name: &str, found: &mut Vec<PathBuf>) {
    for entry in fs::read_dir(dir).unwrap().flatten() {
        let path = entry.path();
        if path.is_dir() {
            files_named(&path, name, found);
        } else if path.file_name().map_or(false, |file| file == name) {
            found.push(path);
        }
    }
}

#[test]
fn cargo_started_by_a_test_builds_for_the_device() {
    let work = Path::new(env!("CARGO_TARGET_TMPDIR")).join("inner");
    let _ = fs::remove_dir_all(&work);
    fs::create_dir_all(work.join("src")).unwrap();
    fs::write(
        work.join("Cargo.toml"),
        "[package]\nname = \"inner\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[workspace]\n",
    )
    .unwrap();
    fs::write(
        work.join("src/main.rs"),
        format!("fn main() {{ println!(\"{}\"); }}\n", runs_cargo::GREETING),
    )
    .unwrap();
    let cargo = std::env::var("CARGO").expect("cargo gives a test the cargo that runs it as CARGO");
    let built = Command::new(cargo)
        .args(["build", "--offline", "--manifest-path"])
        .arg(work.join("Cargo.toml"))
        .arg("--target-dir")
        .arg(work.join("target"))
        .output()
        .expect("cargo starts");
    assert!(
        built.status.success(),
        "the inner cargo build failed: {}",
        String::from_utf8_lossy(&built.stderr)
    );
    let mut programs = Vec::new();
    files_named(&work.join("target"), "inner", &mut programs);
    assert_eq!(programs.len(), 1, "one program built: {:?}", programs);
    let head = fs::read(&programs[0]).unwrap();
    // ELF, 32-bit, little-endian, e_machine 40 (ARM).
    assert_eq!(&head[..4], b"\x7fELF");
    assert_eq!(head[4], 1, "a 32-bit program");
    assert_eq!(u16::from_le_bytes([head[18], head[19]]), 40, "a program for ARM, not for this machine");
    let path = programs[0].to_string_lossy().into_owned();
    assert!(path.contains("armv5te-unknown-linux-gnueabi"), "built for the device's target: {}", path);
}
