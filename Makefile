# A thin wrapper over the CMake presets: native (the host) and armel (the device).
PRESETS ?= native armel
PRESET ?= armel
PREFIX ?= /usr
FUZZ_SECONDS ?= 300

.PHONY: deps demo test bench package install fuzz clean
deps:
	scripts/install-deps

demo: deps
	cmake --preset armel
	cmake --build --preset armel --target demo

test: deps
	set -e; for preset in $(PRESETS); do \
	  cmake --preset $$preset; \
	  cmake --build --preset $$preset; \
	  ctest --preset $$preset; \
	done

# What loading the launcher costs a host (host build), and the device file's size; then
# rustload-check's speed against readelf.
bench: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cmake --preset native
	cmake --build --preset native --target bench
	cmake --build --preset native --target bench_checker

# The Debian armel package, in build/armel.
package: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cpack --preset armel

# Installs the launcher of PRESET, stripped, under DESTDIR and PREFIX; with PRESET=native,
# rustload-check too, into PREFIX/bin.
install: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target rustload $(if $(filter native,$(PRESET)),rustload-check)
	cmake --install build/$(PRESET) --prefix $(PREFIX)

# Fuzzes rustload-check's reading of a library for FUZZ_SECONDS, seeded with the checker's
# fixtures and corpus; prints the executions and the crashing inputs found.
fuzz: deps
	cmake --preset native
	cmake --build --preset native --target rustload_check_fuzz rustload_check_fixtures
	checker/fuzz/run-fuzz $(FUZZ_SECONDS) build/native/checker/fuzz_read_library build/native/checker/fuzz \
	  checker/fuzz/corpus build/native/checker/tests/fixtures

clean:
	rm -rf build
