// The application library the benchmark starts: its entry does nothing, so only the
// cost of starting it is measured.
extern "C" void rust_load() {}
