# A thin wrapper over the CMake presets: native (the host) and armel (the device).
PRESETS ?= native armel

.PHONY: deps demo test bench clean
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

# What loading the launcher costs a host (host build), and the device file's size.
bench: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cmake --preset native
	cmake --build --preset native --target bench

clean:
	rm -rf build
