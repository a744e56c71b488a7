# A thin wrapper over the CMake presets: native (the host) and armel (the device).
PRESETS ?= native armel
PRESET ?= armel
PREFIX ?= /usr

.PHONY: deps demo test bench package install clean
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

# The Debian armel package, in build/armel.
package: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cpack --preset armel

# Installs the launcher of PRESET, stripped, under DESTDIR and PREFIX.
install: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target rustload
	cmake --install build/$(PRESET) --prefix $(PREFIX)

clean:
	rm -rf build
