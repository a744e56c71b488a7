//! Uses what indexmap and num-traits give only when their build scripts' probes see the
//! device's std: IndexMap::new() (indexmap's has_std) and Bounded for i128 (num-traits'
//! has_i128).
use indexmap::IndexMap;
use num_traits::Bounded;

rustload_app::main!(run);

fn run() {
    let mut counts: IndexMap<&str, u32> = IndexMap::new();
    for word in "the probe saw the device the way rustc sees it".split(' ') {
        *counts.entry(word).or_insert(0) += 1;
    }
    let first = counts.get_index(0).map(|(word, count)| format!("{word}={count}")).unwrap_or_default();
    println!("[probed] IndexMap: {} distinct words, first {first}; i128 max {}", counts.len(), i128::max_value());
    println!("[probed] i128 bounds: {} .. {}", <i128 as Bounded>::min_value(), <i128 as Bounded>::max_value());
}
