# A thin wrapper over the CMake presets: native (the host) and armel (the device).
# The device's build first: the host's tests of the installed tools take its launcher.
PRESETS ?= armel native
PRESET ?= armel
PREFIX ?= /usr
DESTDIR ?=
# Builds and tests use every core unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
export CTEST_PARALLEL_LEVEL ?= $(shell nproc)

FUZZ_SECONDS ?= 300

.PHONY: help deps demo test bench package package-host install mutate new-app app app-test tool try device \
        ssh-device deploy fuzz clean
help:
	@echo "make demo      build the device launcher and start a sample application under ARMv5TE emulation (V=1: the whole build)"
	@echo "make test      build for the host and for the device, and run every test on both (PRESETS=armel native)"
	@echo "make bench     what loading the launcher costs a host, the device launcher's size, and the Rust sample's size and start with each toolchain;"
	@echo "               make app's first, unchanged and touched rebuilds"
	@echo "make package   the Debian armel package of the launcher, in build/armel, checked by lintian"
	@echo "make package-host  the Debian package of the host tools, rustload-tools, in build/native, checked by lintian"
	@echo "make install   the launcher of PRESET (armel) into DESTDIR/PREFIX (/usr); the device's needs DESTDIR;"
	@echo "               PRESET=native installs the host launcher and the host tools (rustload, rustload-check, rustload-cc...)"
	@echo "make mutate    plant known faults in a copy of the launcher and show that the tests catch each"
	@echo "make new-app   write a new application crate on the kit into DIR (a new or empty folder)"
	@echo "make app       build the Rust crate CRATE as the device's application library (GLIBC=2.23, RUST=current or 1.63,"
	@echo "               PROFILE=small: built for size; VENDORED=DIR: a folder made by cargo vendor;"
	@echo "               DEVICE=N: for the device N, against its own libraries; FEATURES: the crate's features)"
	@echo "make app-test  run the crate CRATE's cargo test on the emulated device (GLIBC, RUST, VENDORED, DEVICE, FEATURES as for"
	@echo "               make app; ARGS: the test programs' arguments, a filter, --nocapture, ...)"
	@echo "make try       start the application library APP on the emulated device, through the launcher (HOSTS, TIMEOUT;"
	@echo "               GLIBC=VERSION: on an emulated old device of that glibc, 2.23 by default; DEVICE=N: on the device N)"
	@echo "make device    read a device's root (FROM=FOLDER, TARBALL or ssh://[user@]host[:port]) as the device NAME (rustload device add)"
	@echo "make ssh-device  start the emulated ARMv7 device reached over SSH on 127.0.0.1, the device emulator (STOP=1 stops it)"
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
# touched (bench/rebuild-bench); rustload device add of tarballs ever deeper
# (bench/deep-tarball-bench); then the device over SSH: its boot to the first SSH
# answer, and what a deploy costs in time and bytes sent (bench/ssh-bench); and a rollout
# to several emulated devices, by rustload alone and by the playbook (bench/fleet-bench).
bench: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cmake --preset native
	cmake --build --preset native --target bench
	cmake --build --preset native --target bench_checker
	bench/rebuild-bench
	cmake --build --preset native --target rustload-check
	bench/deep-tarball-bench
	bench/ssh-bench build/native/rustload-check
	bench/fleet-bench

# Debian's own check of a package: no error and no warning; what is meant so is said, with
# its reason, in the package's lintian overrides (cmake/lintian/).
lintian_check = lintian --fail-on error,warning

# The Debian armel package, in build/armel.
package: deps
	cmake --preset armel
	cmake --build --preset armel --target rustload
	cpack --preset armel
	$(lintian_check) build/armel/librustload_$$(sed -n 's/^project(rustload VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_armel.deb

# The host tools' Debian package, build/native/rustload-tools_VERSION_amd64.deb, which
# carries the armel build's launcher and dlopen host.
package-host: deps
	cmake --preset armel && cmake --build --preset armel --target rustload_tools_files
	cmake --preset native && cmake --build --preset native --target rustload_tools_files && cpack --preset native
	$(lintian_check) build/native/rustload-tools_$$(sed -n 's/^project(rustload VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg --print-architecture).deb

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

# The targets below that users run are one-line calls of the host tool, rustload, as built
# here: what they print and their exit statuses are the tool's (rustload --help).
RUSTLOAD := build/native/tool/rustload
# A value as one shell word, single-quoted, whatever it holds: make expands nothing in it
# ($(value X) is the text as given), and the shell reads it as it is.
shell_word = '$(subst ','\'',$(1))'
# make try's defaults, set before unexport, which would define them empty.
HOSTS ?= preload,needed,dlopen
TIMEOUT ?= 10
# Given only as words to the tool: never exported to the recipes' environment, which make
# would fill by expanding them, nor passed to the sub-makes (cmake's builds), which would
# expand them again.
MAKEOVERRIDES :=
unexport APP CRATE DIR DEVICE FROM NAME GLIBC RUST PROFILE VENDORED FEATURES ARGS LAUNCHER LAUNCHER_PATH PORT STOP HOSTS \
  TIMEOUT
# Of an optional value: the flag and the value, or nothing.
optional = $(if $(value $(2)),$(1) $(call shell_word,$(value $(2))))

# The tool and what it runs from this checkout: the host programs, and the device's
# launcher and hosts (built quietly; their log is build/tool-build.log).
tool: deps
	@{ cmake --build --preset native --target rustload-tool rustload-check rustload-cc hide-glibc-versions && \
	  { [ -f build/armel/CMakeCache.txt ] || cmake --preset armel; } && \
	  cmake --build --preset armel --target rustload try_host; } >build/tool-build.log 2>&1 || \
	  { tail -n 20 build/tool-build.log >&2; echo "make: building rustload failed: the whole log is build/tool-build.log" >&2; exit 2; }

# Writes a new application crate on the kit into DIR, which must be new or empty.
new-app: tool
	@$(RUSTLOAD) new -- $(call shell_word,$(value DIR))

# Builds the Rust crate in CRATE as the device's application library and prints its path
# (GLIBC=2.23, RUST=current or 1.63, PROFILE=small: for size, VENDORED=DIR: a folder made by
# cargo vendor, searched first, DEVICE=N: for the device N, FEATURES: the crate's features).
# make app-test runs the crate's tests on the emulated device instead, ARGS their arguments
# (a filter, --nocapture, ...).
build_options = $(call optional,--manifest-path,CRATE) $(call optional,--glibc,GLIBC) $(call optional,--rust,RUST) \
  $(call optional,--profile,PROFILE) $(call optional,--vendored,VENDORED) $(call optional,--device,DEVICE) \
  $(call optional,--features,FEATURES)
# ARGS as words, each single-quoted.
test_args = $(foreach w,$(value ARGS),'$(subst ','\'',$(w))')
app: tool
	@$(RUSTLOAD) build $(build_options)
app-test: tool
	@$(RUSTLOAD) test $(build_options) $(if $(value ARGS),-- $(test_args))

# Starts the application library APP on the emulated device through the armel launcher
# (HOSTS: some of preload needed dlopen, default all; TIMEOUT: seconds each may wait;
# GLIBC=VERSION: on an emulated old device of that glibc; DEVICE=N: on the device N).
# make itself exits 2 for any failed recipe, so the tool's own status (1: a way did not
# run the application, 2: the run could not be set up) is said in a line of its own.
try: tool
	@status=0; $(RUSTLOAD) try --hosts $(call shell_word,$(value HOSTS)) --timeout $(call shell_word,$(value TIMEOUT)) \
	  $(call optional,--glibc,GLIBC) $(call optional,--device,DEVICE) $(call shell_word,$(value APP)) || status=$$?; \
	case $$status in \
	  0) ;; \
	  1) echo "make try: exit status 1: the application did not run in every way (see the verdicts above)" >&2; exit 1 ;; \
	  *) echo "make try: exit status $$status: the run could not be set up (see the message above)" >&2; exit $$status ;; \
	esac

# Reads the device's root in FROM (a folder, a tarball, or ssh://[user@]host[:port]) as the
# device NAME, into rustload's per-user devices, and prints what it found.
device: tool
	@$(RUSTLOAD) device add $(call shell_word,$(value NAME)) $(call shell_word,$(value FROM))

# Starts, in the background, the emulated device reached over SSH on 127.0.0.1, registered
# as the device emulator (PORT=N: that port); STOP=1 stops it.
ssh-device: tool
	@$(if $(value STOP),$(RUSTLOAD) emulator stop,$(RUSTLOAD) emulator start $(call optional,--port,PORT))

# Puts the application library APP on the device DEVICE at the fixed path, atomically, once
# rustload-check passes it for that device; LAUNCHER=FILE installs that launcher too
# (LAUNCHER_PATH: where on the device).
deploy: tool
	@$(RUSTLOAD) deploy $(call shell_word,$(value APP)) --device $(call shell_word,$(value DEVICE)) \
	  $(if $(value LAUNCHER),--launcher=$(call shell_word,$(value LAUNCHER))) $(call optional,--launcher-path,LAUNCHER_PATH)

# Fuzzes rustload-check's reading of a library for FUZZ_SECONDS, seeded with the checker's
# fixtures and corpus; prints the executions and the crashing inputs found.
fuzz: deps
	cmake --preset native
	cmake --build --preset native --target rustload_check_fuzz rustload_check_fixtures
	checker/fuzz/run-fuzz $(FUZZ_SECONDS) build/native/checker/fuzz_read_library build/native/checker/fuzz \
	  checker/fuzz/corpus build/native/checker/tests/fixtures

clean:
	rm -rf build
