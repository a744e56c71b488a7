# A thin wrapper over the CMake presets: native (the host) and armel (the device).
PRESETS ?= native armel
PRESET ?= armel
PREFIX ?= /usr
DESTDIR ?=
# Builds and tests use every core unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
export CTEST_PARALLEL_LEVEL ?= $(shell nproc)

.PHONY: help deps demo test bench package install mutate try clean
help:
	@echo "make demo      build the device launcher and start a sample application under ARMv5TE emulation"
	@echo "make test      build for the host and for the device, and run every test on both (PRESETS=native armel)"
	@echo "make bench     what loading the launcher costs a host, and the device launcher's size"
	@echo "make package   the Debian armel package of the launcher, in build/armel"
	@echo "make install   the launcher of PRESET (armel) into DESTDIR/PREFIX (/usr); the device's needs DESTDIR"
	@echo "make mutate    plant known faults in a copy of the launcher and show that the tests catch each"
	@echo "make try       start the application library APP on the emulated device, through the launcher (HOSTS, TIMEOUT)"
	@echo "make deps      install what the others need (each runs it first)"
	@echo "make clean     remove build/"

deps:
	scripts/install-deps

demo: deps
	cmake --preset armel
	cmake --build --preset armel --target demo

test: deps
	set -e; for preset in $(PRESETS); do cmake --workflow --preset $$preset; done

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

# Installs the launcher of PRESET, stripped, under DESTDIR and PREFIX. The device's
# launcher is for an ARM root, never for this machine's own.
install: deps
	@if [ "$(PRESET)" != native ] && [ -z "$(DESTDIR)" ]; then \
	  echo "make install: PRESET=$(PRESET) builds for the device; give DESTDIR=<the device's root or a staging folder>," \
	       "or use PRESET=native for this machine" >&2; exit 2; fi
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target rustload
	DESTDIR=$(DESTDIR) cmake --install build/$(PRESET) --prefix $(PREFIX)

# Plants each fault of tests/mutate/faults in a copy of the launcher and runs the tests.
mutate: deps
	tests/mutate/run-mutations $(PRESETS)

# Starts the application library APP on the emulated device through the armel launcher
# (HOSTS: some of preload needed dlopen, default all; TIMEOUT: seconds each may wait).
# The values reach the script through the environment, never parsed by the shell.
HOSTS ?= preload needed dlopen
TIMEOUT ?= 10
try: export TRY_APP := $(value APP)
try: export TRY_HOSTS := $(HOSTS)
try: export TRY_TIMEOUT := $(TIMEOUT)
try: deps
	@[ -n "$$TRY_APP" ] || { echo "make try: give the application library: make try APP=FILE" >&2; exit 2; }
	scripts/try-on-device --hosts "$$TRY_HOSTS" --timeout "$$TRY_TIMEOUT" -- "$$TRY_APP"

clean:
	rm -rf build
