# A thin wrapper over the CMake presets: native (the host) and armel (the device).
PRESETS ?= native armel
PRESET ?= armel
PREFIX ?= /usr
DESTDIR ?=
# Builds and tests use every core unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
export CTEST_PARALLEL_LEVEL ?= $(shell nproc)

FUZZ_SECONDS ?= 300

.PHONY: help deps demo test bench package package-host install mutate new-app app app-test app-inputs try try-inputs device \
        ssh-device deploy deploy-inputs fuzz clean
help:
	@echo "make demo      build the device launcher and start a sample application under ARMv5TE emulation (V=1: the whole build)"
	@echo "make test      build for the host and for the device, and run every test on both (PRESETS=native armel)"
	@echo "make bench     what loading the launcher costs a host, the device launcher's size, and the Rust sample's size and start with each toolchain;"
	@echo "               make app's first, unchanged and touched rebuilds"
	@echo "make package   the Debian armel package of the launcher, in build/armel"
	@echo "make package-host  the Debian package of the host tools, rustload-tools, in build/native"
	@echo "make install   the launcher of PRESET (armel) into DESTDIR/PREFIX (/usr); the device's needs DESTDIR;"
	@echo "               PRESET=native installs the host launcher and the host tools (rustload, rustload-check, rustload-cc...)"
	@echo "make mutate    plant known faults in a copy of the launcher and show that the tests catch each"
	@echo "make new-app   write a new application crate on the kit into DIR (a new or empty folder)"
	@echo "make app       build the Rust crate CRATE as the device's application library (GLIBC=2.23, RUST=current or 1.63,"
	@echo "               PROFILE=small: built for size; VENDORED=DIR: a folder made by cargo vendor;"
	@echo "               DEVICE=N: for the device N, against its own libraries)"
	@echo "make app-test  run the crate CRATE's cargo test on the emulated device (GLIBC, RUST, VENDORED, DEVICE as for make app)"
	@echo "make try       start the application library APP on the emulated device, through the launcher (HOSTS, TIMEOUT;"
	@echo "               GLIBC=VERSION: on an emulated old device of that glibc, 2.23 by default; DEVICE=N: on the device N)"
	@echo "make device    read a device's root (FROM=FOLDER, TARBALL or ssh://[user@]host[:port]) into build/devices/NAME"
	@echo "make ssh-device  start an emulated ARMv7 device reached over SSH on 127.0.0.1; its last line is its URL (STOP=1 stops it)"
	@echo "make deploy    put the application library APP on the device DEVICE read over SSH, atomically (LAUNCHER=FILE too)"
	@echo "make fuzz      fuzz rustload-check's reading of a library for FUZZ_SECONDS (300)"
	@echo "make deps      install what the others need (each runs it first)"
	@echo "make clean     remove build/"

deps:
	@scripts/install-deps

# Shows the demo's own lines; the build's whole output goes to build/demo.log, or with V=1
# to the terminal.
V ?=
demo: deps
	@if [ "$(V)" = 1 ]; then cmake --preset armel && cmake --build --preset armel --target demo; exit; fi; \
	echo "make demo: building the device build (cmake --preset armel; the whole log: build/demo.log, or make demo V=1)"; \
	mkdir -p build; \
	if ! { cmake --preset armel && cmake --build --preset armel --target demo; } >build/demo.log 2>&1; then \
	  tail -n 20 build/demo.log >&2; echo "make demo: the build or the demo failed: the whole log is build/demo.log" >&2; exit 2; \
	fi; \
	sed -n '/^== /,$$p' build/demo.log | grep -Ev '^(g?make(\[[0-9]+\])?: |\[ *[0-9]+%\] )'

test: deps
	set -e; for preset in $(PRESETS); do cmake --workflow --preset $$preset; done

# What loading the launcher costs a host (host build), the device file's size, and the Rust
# sample built by each toolchain, started on the emulated device (bench/rust-bench); then
# rustload-check's speed against readelf; make app's rebuilds, first, unchanged and
# touched (bench/rebuild-bench); then the device over SSH: its boot to the first SSH
# answer, and what a deploy costs in time and bytes sent (bench/ssh-bench).
bench: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cmake --preset native
	cmake --build --preset native --target bench
	cmake --build --preset native --target bench_checker
	bench/rebuild-bench
	cmake --build --preset native --target rustload-check
	bench/ssh-bench build/native/rustload-check

# The Debian armel package, in build/armel.
package: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cpack --preset armel

# The host tools' Debian package, build/native/rustload-tools_VERSION_amd64.deb, which
# carries the armel build's launcher and dlopen host.
package-host: deps
	cmake --preset armel && cmake --build --preset armel --target rustload_tools_files
	cmake --preset native && cmake --build --preset native --target rustload_tools_files && cpack --preset native

# Installs the launcher of PRESET, stripped, under DESTDIR and PREFIX; with PRESET=native,
# the host tools too, as their package lays them out (with the armel build's launcher and
# dlopen host). The device's launcher is for an ARM root, never for this machine's own.
install: deps
	@if [ "$(PRESET)" != native ] && [ -z "$(DESTDIR)" ]; then \
	  echo "make install: PRESET=$(PRESET) builds for the device; give DESTDIR=<the device's root or a staging folder>," \
	       "or use PRESET=native for this machine" >&2; exit 2; fi
	$(if $(filter native,$(PRESET)),cmake --preset armel && cmake --build --preset armel --target rustload_tools_files)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target rustload $(if $(filter native,$(PRESET)),rustload_tools_files)
	DESTDIR=$(DESTDIR) cmake --install build/$(PRESET) --prefix $(PREFIX)

# Plants each fault of tests/mutate/faults in a copy of the launcher and runs the tests.
mutate: deps
	tests/mutate/run-mutations $(PRESETS)

# Writes a new application crate on the kit (kit/) into DIR, which must be new or empty.
new-app: export NEW_APP_DIR := $(value DIR)
new-app:
	@scripts/new-app -- "$$NEW_APP_DIR"

# Builds the Rust crate in CRATE for the device's glibc GLIBC (default 2.23) with Rust RUST
# (current or 1.63) and prints the library's path last; PROFILE=small builds it for size.
# The values reach the script through the environment, never parsed by the shell.
# VENDORED=DIR: a folder made by `cargo vendor`, searched first. DEVICE=N: for the device N
# (make device), its glibc and its own libraries. make app-test runs the
# crate's cargo test instead, its test programs on the emulated device of that glibc.
app app-test: export APP_CRATE := $(value CRATE)
app app-test: export APP_GLIBC := $(value GLIBC)
app app-test: export APP_RUST := $(value RUST)
app app-test: export APP_VENDORED := $(value VENDORED)
app app-test: export APP_PROFILE := $(value PROFILE)
app app-test: export APP_DEVICE := $(value DEVICE)
app: app-inputs deps
	@scripts/build-app --glibc "$$APP_GLIBC" --rust "$$APP_RUST" $${APP_PROFILE:+--profile "$$APP_PROFILE"} --vendored "$$APP_VENDORED" \
	  $${APP_DEVICE:+--device "$$APP_DEVICE"} -- "$$APP_CRATE"
app-test: app-inputs deps
	@scripts/build-app --test --glibc "$$APP_GLIBC" --rust "$$APP_RUST" $${APP_PROFILE:+--profile "$$APP_PROFILE"} --vendored "$$APP_VENDORED" \
	  $${APP_DEVICE:+--device "$$APP_DEVICE"} -- "$$APP_CRATE"

# What the user gave, refused before make deps installs or anything is built.
app-inputs:
	@[ -n "$$APP_CRATE" ] || { echo "make app: give the crate's folder: make app CRATE=DIR" >&2; exit 2; }
	@scripts/glibc-in-range "make app" GLIBC= "$$APP_GLIBC"

# Starts the application library APP on the emulated device through the armel launcher
# (HOSTS: some of preload needed dlopen, default all; TIMEOUT: seconds each may wait).
# The values reach the script through the environment, never parsed by the shell.
# GLIBC=VERSION starts it on an emulated old device whose glibc is VERSION instead.
HOSTS ?= preload needed dlopen
TIMEOUT ?= 10
GLIBC ?=
try: export TRY_APP := $(value APP)
try: export TRY_HOSTS := $(HOSTS)
try: export TRY_TIMEOUT := $(TIMEOUT)
try: export TRY_GLIBC := $(value GLIBC)
try: export TRY_DEVICE := $(value DEVICE)
# make itself exits 2 for any failed recipe, so the script's own status (1: a way did not
# run the application, 2: the run could not be set up) is said in a line of its own.
try: try-inputs deps
	@status=0; scripts/try-on-device --hosts "$$TRY_HOSTS" --timeout "$$TRY_TIMEOUT" $${TRY_GLIBC:+--glibc "$$TRY_GLIBC"} \
	  $${TRY_DEVICE:+--device "$$TRY_DEVICE"} -- "$$TRY_APP" || status=$$?; \
	case $$status in \
	  0) ;; \
	  1) echo "make try: exit status 1: the application did not run in every way (see the verdicts above)" >&2; exit 1 ;; \
	  *) echo "make try: exit status $$status: the run could not be set up (see the message above)" >&2; exit $$status ;; \
	esac

try-inputs:
	@[ -n "$$TRY_APP" ] || { echo "make try: give the application library: make try APP=FILE" >&2; exit 2; }
	@[ ! -d "$$TRY_APP" ] || { echo "make try: APP=$$TRY_APP is a folder: give the application library file itself, the .so whose path make app prints last" >&2; exit 2; }
	@scripts/glibc-in-range "make try" GLIBC= "$$TRY_GLIBC"

# Reads the device's root in FROM (a folder, a tarball, or ssh://[user@]host[:port], with
# SSH_KEY=FILE) into build/devices/NAME and prints what it found. The values reach the
# script through the environment, never parsed by the shell.
device: export DEVICE_FROM := $(value FROM)
device: export DEVICE_NAME := $(value NAME)
device: deps
	@[ -n "$$DEVICE_FROM" ] && [ -n "$$DEVICE_NAME" ] || { echo "make device: give the source and a name: make device FROM=FOLDER|TARBALL|ssh://HOST NAME=N" >&2; exit 2; }
	@scripts/make-device --name "$$DEVICE_NAME" -- "$$DEVICE_FROM"

# Starts, in the background, the emulated device reached over SSH on 127.0.0.1
# (scripts/ssh-device, in build/ssh-device) and prints its URL last; PORT=N forwards that
# port rather than a free one picked at random; STOP=1 stops it.
ssh-device: export SSH_DEVICE_STOP := $(value STOP)
ssh-device: export SSH_DEVICE_PORT := $(value PORT)
ssh-device: deps
	@scripts/ssh-device $${SSH_DEVICE_PORT:+--port "$$SSH_DEVICE_PORT"} $${SSH_DEVICE_STOP:+--stop}

# Puts the application library APP on the device DEVICE (build/devices/DEVICE, read over
# SSH) at the fixed path, atomically, once rustload-check passes it for that device;
# LAUNCHER=FILE installs that launcher build too (LAUNCHER_PATH: where on the device).
# The values reach the script through the environment, never parsed by the shell.
deploy: export DEPLOY_APP := $(value APP)
deploy: export DEPLOY_DEVICE := $(value DEVICE)
deploy: export DEPLOY_LAUNCHER := $(value LAUNCHER)
deploy: export DEPLOY_LAUNCHER_PATH := $(value LAUNCHER_PATH)
deploy: deploy-inputs deps
	@cmake --preset native >/dev/null
	@cmake --build --preset native --target rustload-check >/dev/null
	@scripts/deploy $${DEPLOY_LAUNCHER:+--launcher "$$DEPLOY_LAUNCHER"} \
	  $${DEPLOY_LAUNCHER_PATH:+--launcher-path "$$DEPLOY_LAUNCHER_PATH"} -- "$$DEPLOY_APP" "$$DEPLOY_DEVICE"
# Refused before make deps runs.
deploy-inputs:
	@[ -n "$$DEPLOY_APP" ] && [ -n "$$DEPLOY_DEVICE" ] || \
	  { echo "make deploy: give the library and the device: make deploy APP=FILE DEVICE=NAME" >&2; exit 2; }
	@[ -f "$$DEPLOY_APP" ] || { echo "make deploy: APP=$$DEPLOY_APP is no file" >&2; exit 2; }

# Fuzzes rustload-check's reading of a library for FUZZ_SECONDS, seeded with the checker's
# fixtures and corpus; prints the executions and the crashing inputs found.
fuzz: deps
	cmake --preset native
	cmake --build --preset native --target rustload_check_fuzz rustload_check_fixtures
	checker/fuzz/run-fuzz $(FUZZ_SECONDS) build/native/checker/fuzz_read_library build/native/checker/fuzz \
	  checker/fuzz/corpus build/native/checker/tests/fixtures

clean:
	rm -rf build
