//! One test that appends "start NAME" to $OVERLAP_LOG, waits up to a minute for a second
//! "start" line there (another run's), then appends "end NAME".

#[cfg(test)]
mod tests {
    use std::fs::OpenOptions;
    use std::io::Write;
    use std::time::{Duration, Instant};

    fn note(log: &str, line: &str) {
        let mut file = OpenOptions::new().append(true).open(log).expect("the log opens");
        writeln!(file, "{line}").expect("the log takes a line");
    }

    #[test]
    fn waits_for_the_other_run() {
        let log = std::env::var("OVERLAP_LOG").expect("OVERLAP_LOG is set");
        let name = std::env::var("OVERLAP_NAME").unwrap_or_default();
        note(&log, &format!("start {name}"));
        let deadline = Instant::now() + Duration::from_secs(60);
        while Instant::now() < deadline {
            let seen = std::fs::read_to_string(&log).unwrap_or_default();
            if seen.lines().filter(|line| line.starts_with("start")).count() >= 2 {
                break;
            }
            std::thread::sleep(Duration::from_millis(100));
        }
        note(&log, &format!("end {name}"));
    }
}
