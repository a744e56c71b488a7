# The mistakes users make with the tools and the make targets, each refused at once (before
# make deps runs or anything is compiled) with what to do, or answered as asked: the
# command, its exit status, the words its output must hold and must not. make runs in the
# source folder as users run it, without the make flags of the build that runs the tests.
# input_case(NAME STATUS N COMMAND args... [CONTAINS words...] [LACKS words...])
include(${PROJECT_SOURCE_DIR}/cmake/report-case.cmake)
set(user_make ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL make --no-print-directory
    -C ${PROJECT_SOURCE_DIR})
function(input_case name)
  report_case(inputs.${name} ${ARGN})
endfunction()

set(crate ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-libc)
set(sound ${CMAKE_BINARY_DIR}/checker/tests/fixtures/sound.so)
set(before_deps "is already in" "Compiling")  # what would show that it went on: make deps's fetches, cargo
set(checker $<TARGET_FILE:rustload-check>)
set(cc $<TARGET_FILE:rustload-cc>)
set(cxx $<TARGET_FILE_DIR:rustload-cc>/rustload-c++)
set(v ${PROJECT_VERSION})

# The device's glibc, as make app and make try take it (GLIBC=, handed to rustload as
# --glibc) and as rustload-check does: refused before anything is built.
input_case(make_app.glibc_older STATUS 2 COMMAND ${user_make} app CRATE=${crate} GLIBC=2.3
  CONTAINS "error: --glibc 2.3 is older than 2.4, the first glibc of ARM EABI" "give the device's, from --glibc 2.4 to --glibc 2.36"
  LACKS ${before_deps})
input_case(make_app.glibc_newer STATUS 2 COMMAND ${user_make} app CRATE=${crate} GLIBC=2.40
  CONTAINS "error: --glibc 2.40 is newer than 2.36, the newest glibc the toolchain links for: give --glibc 2.36"
  LACKS ${before_deps})
input_case(make_app.glibc_word STATUS 2 COMMAND ${user_make} app CRATE=${crate} GLIBC=banana
  CONTAINS "error: --glibc banana is not a glibc version" "from --glibc 2.4 to --glibc 2.36, such as --glibc 2.23"
  LACKS ${before_deps})
input_case(make_app.no_crate STATUS 2 COMMAND ${user_make} app GLIBC=2.23
  CONTAINS "is not in a crate: no Cargo.toml here or above" "give --manifest-path PATH/Cargo.toml" LACKS ${before_deps})
input_case(make_try.glibc_older STATUS 2 COMMAND ${user_make} try APP=${sound} GLIBC=2.3
  CONTAINS "error: --glibc 2.3 is older than 2.4" "make try: exit status 2: the run could not be set up"
  LACKS ${before_deps} "verdict")
input_case(check.glibc_2_3 STATUS 2 COMMAND ${checker} --glibc 2.3 ${sound}
  CONTAINS "rustload-check: --glibc 2.3 is older than 2.4, the first glibc of ARM EABI" "usage:" LACKS "error:")
input_case(check.glibc_1_0 STATUS 2 COMMAND ${checker} --glibc=1.0 ${sound} CONTAINS "--glibc 1.0 is older than 2.4")
input_case(check.glibc_2_4 STATUS 0 COMMAND ${checker} --glibc 2.4 ${sound}
  CONTAINS "will load and start on the device" LACKS "older than")

# The application library make try starts: a folder, a file that is not there, or none, is
# refused by rustload try before it runs anything, and make's last line tells its status
# apart: could not be set up (2), not did not run (1).
input_case(make_try.folder STATUS 2 COMMAND ${user_make} try APP=${PROJECT_SOURCE_DIR}/tests
  CONTAINS "error: ${PROJECT_SOURCE_DIR}/tests is a folder: give the application library file itself"
  LACKS ${before_deps} "verdict")
input_case(make_try.no_such_file STATUS 2 COMMAND ${user_make} try APP=${PROJECT_SOURCE_DIR}/tests/no-such-library.so
  CONTAINS "error: ${PROJECT_SOURCE_DIR}/tests/no-such-library.so: no such file"
           "make try: exit status 2: the run could not be set up"
  LACKS "did not run")
input_case(make_try.no_app STATUS 2 COMMAND ${user_make} try
  CONTAINS "error: give the application library: rustload try LIB" LACKS ${before_deps} "verdict")

# rustload-cc with nothing to link says so, as the compiler it wraps does.
input_case(cc.no_input STATUS 1 COMMAND ${cc} --glibc 2.23
  CONTAINS "rustload-cc: fatal error: no input files" LACKS "undefined reference")
# Queries of the compiler have no input, and pass through as before.
input_case(cc.query STATUS 0 COMMAND ${cc} --glibc 2.23 -dumpmachine CONTAINS "arm-linux-gnueabi" LACKS "no input files")
input_case(cc.no_input_shared STATUS 1 COMMAND ${cc} --glibc 2.23 -shared -o ${CMAKE_CURRENT_BINARY_DIR}/nothing.so
  CONTAINS "no input files" LACKS "undefined reference")

# --version, for each tool: its own line, and for the compilers the compiler's after it.
input_case(version.check STATUS 0 COMMAND ${checker} --version CONTAINS "rustload-check ${v}" LACKS "usage:")
input_case(version.cc STATUS 0 COMMAND ${cc} --version
  CONTAINS "rustload-cc ${v} (arm-linux-gnueabi-gcc for the device's own glibc)" "arm-linux-gnueabi-gcc (")
input_case(version.cxx STATUS 0 COMMAND ${cxx} --version
  CONTAINS "rustload-c++ ${v} (arm-linux-gnueabi-g++" "arm-linux-gnueabi-g++ (")
input_case(version.rustload STATUS 0 COMMAND $<TARGET_FILE:rustload-tool> --version CONTAINS "rustload ${v}")
input_case(version.cargo_rustload STATUS 0 COMMAND $<TARGET_FILE_DIR:rustload-tool>/cargo-rustload rustload --version
  CONTAINS "rustload ${v}")

# A crate whose entry lacks #[no_mangle] builds, and make app ends with the checker's finding.
if(RUST_CURRENT_SKIP_REASON)
  skipped_test(inputs.make_app.no_entry "${RUST_CURRENT_SKIP_REASON}")
else()
  input_case(make_app.no_entry STATUS 0 COMMAND ${user_make} app CRATE=${PROJECT_SOURCE_DIR}/tests/rust-crates/no-entry
    CONTAINS "warning: the launcher cannot start it: it exports no function rust_load"
             "(the whole report: rustload check)" "libno_entry_app.so")
  set_tests_properties(inputs.make_app.no_entry PROPERTIES TIMEOUT 300)
endif()

# rustload device, deploy, run and emulator: each bad input refused in one line before
# anything is read, sent or started; --help answered. Their own RUSTLOAD_HOME, empty.
set(rustload_here ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${CMAKE_CURRENT_BINARY_DIR}/bad-inputs-home $<TARGET_FILE:rustload-tool>)
foreach(sub "device" "device add" "device list" "device show" "device remove" "deploy" "run" "rollback" "emulator"
            "emulator start" "emulator stop" "emulator status")
  string(REPLACE " " ";" words "${sub}")
  string(REPLACE " " "_" name "${sub}")
  input_case(rustload.${name}.help STATUS 0 COMMAND ${rustload_here} ${words} --help CONTAINS "Usage: rustload ${sub}")
endforeach()
input_case(rustload.device.no_subcommand STATUS 2 COMMAND ${rustload_here} device CONTAINS "error: rustload device needs a command: one of add, list, show, remove")
input_case(rustload.device_add.no_source STATUS 2 COMMAND ${rustload_here} device add mine CONTAINS "error: rustload device add needs FROM: rustload help device add says what it takes")
input_case(rustload.device_add.bad_name STATUS 2 COMMAND ${rustload_here} device add -- -x ${sound}
  CONTAINS "error: the device's name -x is not a device name")
input_case(rustload.device_add.bad_limit STATUS 2 COMMAND ${rustload_here} device add mine ${sound} --max-fetch lots
  CONTAINS "error: --max-fetch lots is not a size")
input_case(rustload.device_add.bad_limit_variable STATUS 2
  COMMAND ${CMAKE_COMMAND} -E env RUSTLOAD_MAX_FILE=0 ${rustload_here} device add mine ${sound}
  CONTAINS "error: RUSTLOAD_MAX_FILE=0: give a size above 0")
input_case(rustload.device_add.key_missing STATUS 2 COMMAND ${rustload_here} device add mine ssh://root@127.0.0.1:9 --ssh-key /nonexistent
  CONTAINS "error: the SSH key /nonexistent: no such file")
input_case(rustload.device_show.missing STATUS 2 COMMAND ${rustload_here} device show nonesuch
  CONTAINS "error: there is no device nonesuch (rustload device list shows them)")
input_case(rustload.device_remove.bad_name STATUS 2 COMMAND ${rustload_here} device remove ../x
  CONTAINS "error: the device ../x is not a device name")
input_case(rustload.deploy.no_device STATUS 2 COMMAND ${rustload_here} deploy ${sound} CONTAINS "error: give the device to deploy to: rustload deploy LIB --device NAME (or RUSTLOAD_DEVICE=NAME)")
input_case(rustload.deploy.no_library STATUS 2 COMMAND ${rustload_here} deploy --device x
  CONTAINS "error: give the library to deploy: rustload deploy LIB --device NAME")
input_case(rustload.deploy.missing_library STATUS 2 COMMAND ${rustload_here} deploy /nonexistent.so --device x
  CONTAINS "error: /nonexistent.so: no such file")
input_case(rustload.deploy.unknown_device STATUS 2 COMMAND ${rustload_here} deploy ${sound} --device nonesuch
  CONTAINS "error: there is no device nonesuch")
input_case(rustload.run.unknown_device STATUS 2 COMMAND ${rustload_here} run --device nonesuch
  CONTAINS "error: there is no device nonesuch")
input_case(rustload.run.bad_timeout STATUS 2 COMMAND ${rustload_here} run --device x --timeout 0 CONTAINS "--timeout")
input_case(rustload.emulator.no_subcommand STATUS 2 COMMAND ${rustload_here} emulator CONTAINS "error: rustload emulator needs a command: one of start, stop, status")
input_case(rustload.emulator_start.low_port STATUS 2 COMMAND ${rustload_here} emulator start --port 80 CONTAINS "--port" LACKS "Booting")
input_case(rustload.emulator_status.not_running STATUS 1 COMMAND ${rustload_here} emulator status CONTAINS "not running")
input_case(rustload.emulator_start.bad_name STATUS 2 COMMAND ${rustload_here} emulator start --name ../x
  CONTAINS "error: --name ../x is not a device name" LACKS "Booting")
input_case(rustload.emulator_status.json_not_running STATUS 1 COMMAND ${rustload_here} emulator status --name other --message-format json
  CONTAINS "\"name\":\"other\"" "\"running\":false")
input_case(rustload.rollback.no_device STATUS 2 COMMAND ${rustload_here} rollback CONTAINS "error: give the device to roll back: rustload rollback --device NAME (or RUSTLOAD_DEVICE=NAME)")
# A program that reads the JSON gets the failure as the last line too.
input_case(rustload.rollback.unknown_device_json STATUS 2 COMMAND ${rustload_here} rollback --device nonesuch --message-format json
  CONTAINS "{\"message\":\"there is no device nonesuch" "\"reason\":\"error\",\"status\":2}")
input_case(rustload.deploy.bad_message_format STATUS 2 COMMAND ${rustload_here} deploy ${sound} --device x --message-format xml
  CONTAINS "--message-format" LACKS "Checked")
# Its launcher, checked as deploy --launcher checks it, before anything is made.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty-launcher.so "")
foreach(row "x86_64|$<TARGET_FILE:rustload>| is not a 32-bit ARM library (x86-64, 64-bit)"
            "empty|${CMAKE_CURRENT_BINARY_DIR}/empty-launcher.so| is not a 32-bit ARM library (the file is empty)"
            "missing|${CMAKE_CURRENT_BINARY_DIR}/no-such-launcher.so|: no such file"
            "folder|${CMAKE_CURRENT_BINARY_DIR}| is a folder, not the launcher's file")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 case_name)
  list(GET fields 1 file)
  list(GET fields 2 said)
  input_case(rustload.emulator_start.launcher_${case_name} STATUS 2
    COMMAND ${rustload_here} emulator start --launcher ${file}
    CONTAINS "error: --launcher ${file}${said}" LACKS "Booting")
endforeach()
# Refused input leaves nothing in the devices folder: not the device, not its lock.
add_test(NAME inputs.rustload.device_add.refused_leaves_nothing
  COMMAND sh -c "home=$(mktemp -d); trap 'rm -rf \"$home\"' EXIT;
                 RUSTLOAD_HOME=$home \"$0\" device add mine \"$1\" 2>/dev/null; [ $? = 2 ] || exit 1;
                 left=$(ls -A \"$home/data/devices\" 2>/dev/null); [ -z \"$left\" ] || { echo \"left: $left\"; exit 1; }"
          $<TARGET_FILE:rustload-tool> ${sound})

# rustload setup: its inputs refused before anything is fetched; its help.
set(rustload $<TARGET_FILE:rustload-tool>)
input_case(setup.rust_unknown STATUS 2 COMMAND ${rustload} setup --rust 1.70
  CONTAINS "--rust: 1.70 not in {current,1.63,all,none}" LACKS "Fetching" "Building")
input_case(setup.extra_argument STATUS 2 COMMAND ${rustload} setup hello
  CONTAINS "hello" LACKS "Fetching" "Building")
input_case(setup.relative_home STATUS 2 COMMAND ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=relative/home ${rustload} setup
  CONTAINS "RUSTLOAD_HOME is relative/home: give an absolute path" LACKS "Rust current:" "Fetching")
input_case(setup.help STATUS 0 COMMAND ${rustload} setup --help
  CONTAINS "Usage: rustload setup" "--rust" "--small" "the one command to run as root")

# What is given to make reaches rustload as it was typed: neither make nor a shell runs
# any of it, in any target that takes a value (a make function, a command substitution,
# backquotes). Each row: TARGET|VARIABLE; the run may fail, but the mark is never made.
set(mark_dir ${CMAKE_CURRENT_BINARY_DIR}/make-values)
foreach(row "device|FROM" "device|NAME" "app|CRATE" "app-test|ARGS" "new-app|DIR" "try|APP" "deploy|APP" "ssh-device|PORT")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 target)
  list(GET fields 1 variable)
  set(mark ${mark_dir}/${target}-${variable})
  add_test(NAME inputs.make_values_run_nothing.${target}.${variable}
    COMMAND sh -c "rm -f \"$0\"*; mkdir -p \"$(dirname \"$0\")\"; \"$@\" >/dev/null 2>&1; for m in \"$0\".make \"$0\".shell \"$0\".quote; do [ ! -e \"$m\" ] || { echo \"$m was made\"; exit 1; }; done; echo nothing ran"
            ${mark} ${user_make} ${target} DEVICE=nonesuch
            "${variable}=x$(shell touch ${mark}.make)$$(touch ${mark}.shell)`touch ${mark}.quote`'")
endforeach()
