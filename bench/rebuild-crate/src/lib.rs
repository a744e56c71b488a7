//! An application library with two dependencies of some size, built by the rebuild
//! benchmark (bench/rebuild-bench): first, again unchanged, and after this file is touched.

use regex::Regex;

#[no_mangle]
pub extern "C" fn rust_load() {
    let config: serde_json::Value =
        serde_json::from_str(r#"{"name": "bench", "hosts": ["a1", "b22", "c333"]}"#).unwrap();
    let digits = Regex::new(r"[0-9]+").unwrap();
    let hosts = config["hosts"].as_array().map(|hosts| hosts.len()).unwrap_or(0);
    let numbered = digits.find_iter(&config.to_string()).count();
    println!("[rust rebuild bench] {} hosts, {} numbers", hosts, numbered);
}
