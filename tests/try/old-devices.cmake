# rustload try --glibc VERSION: the emulated old devices of glibc 2.28 and 2.17 (and 2.18,
# on which rustload try starts again what ran on an older one), made once in the shared
# cache from the toolchain's glibc, with their own hosts built by rustload-cc. A library
# built for an old glibc runs on them; a plain build, which needs newer versions, is
# refused with the loader's own message, and runs on the default device.
set(old_devices ${rustload_home}/cache/old-devices)
# As the tool names it: its real path, when the cache is a link to one shared elsewhere.
if(EXISTS ${rustload_home}/cache)
  file(REAL_PATH ${rustload_home}/cache old_devices)
  set(old_devices ${old_devices}/old-devices)
endif()
set(old_device_glibcs 2.28 2.17 ${DEVICE_GLIBC})
list(REMOVE_DUPLICATES old_device_glibcs)

# Application libraries built by COMPILER (a program, or the target rustload-cc):
# old_fixture(NAME COMPILER C SOURCES... [FLAGS...] [LIBS...]).
find_program(arm_cc arm-linux-gnueabi-gcc REQUIRED)
function(old_fixture name)
  cmake_parse_arguments(PARSE_ARGV 1 fixture "" "COMPILER" "SOURCES;FLAGS;LIBS")
  list(TRANSFORM fixture_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  add_custom_command(OUTPUT ${try_fixtures}/${name}.so
    COMMAND ${fixture_COMPILER} ${fixture_FLAGS} -march=armv5te -marm -mfloat-abi=soft -O2 -shared -fPIC
            -I${PROJECT_SOURCE_DIR}/tests -o ${try_fixtures}/${name}.so ${fixture_SOURCES} ${fixture_LIBS}
    DEPENDS ${fixture_SOURCES} rustload-cc
    COMMENT "Building the ARM fixture ${name}.so")
  set_property(DIRECTORY APPEND PROPERTY old_fixture_files ${try_fixtures}/${name}.so)
endfunction()
set(rustload_cc $<TARGET_FILE:rustload-cc>)
set(rustload_cxx $<TARGET_FILE_DIR:rustload-cc>/rustload-c++)
old_fixture(app_sound_glibc_2.17 COMPILER ${rustload_cxx} FLAGS --glibc 2.17
            SOURCES fixtures/lifecycle_probe.cpp fixtures/app_sound.cpp)
old_fixture(app_fcntl_glibc_2.28 COMPILER ${rustload_cc} FLAGS --glibc 2.28 -DCALL_FCNTL SOURCES try/app_calls.c)
# With 64-bit file offsets fcntl is fcntl64 (2.28) to the headers: for 2.17, rustload-cc's wrapper.
old_fixture(app_fcntl64_glibc_2.17 COMPILER ${rustload_cc} FLAGS --glibc 2.17 -D_FILE_OFFSET_BITS=64 -DCALL_FCNTL
            SOURCES try/app_calls.c)
# pthread_create as a build for 2.28 binds it: from libpthread.so.0, at GLIBC_2.4.
old_fixture(app_thread_glibc_2.28 COMPILER ${rustload_cc} FLAGS --glibc 2.28 -DCALL_THREAD SOURCES try/app_calls.c)
# The same version of it, bound without needing libpthread.so.0.
old_fixture(app_thread_from_libc COMPILER ${arm_cc} FLAGS -DCALL_THREAD_FROM_LIBC SOURCES try/app_calls.c)
# Plain builds, which need the versions of the toolchain's glibc.
old_fixture(app_thread_plain COMPILER ${arm_cc} FLAGS -DCALL_THREAD -pthread SOURCES try/app_calls.c)
old_fixture(app_exp_plain COMPILER ${arm_cc} FLAGS -DCALL_EXP SOURCES try/app_calls.c LIBS -lm)
# Functions glibc defines in libc.so.6 and in a second library too, built for each old
# glibc: MB_CUR_MAX (libBrokenLocale.so.1 overrides it), and frexp bound from libc.so.6 or,
# with -lm, from libm.so.6. Each row: name|flags|libraries|what its entry prints.
set(also_elsewhere "mb_cur_max|-DCALL_MB_CUR_MAX||MB_CUR_MAX is 1"
                   "frexp_libc|-DCALL_FREXP||frexp(12) = 0.75 * 2^4"
                   "frexp_libm|-DCALL_FREXP|-lm|frexp(12) = 0.75 * 2^4")
set(also_elsewhere_glibcs 2.17 2.23 2.28)
foreach(glibc IN LISTS also_elsewhere_glibcs)
  foreach(row IN LISTS also_elsewhere)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 flags)
    list(GET fields 2 libs)
    old_fixture(app_${name}_glibc_${glibc} COMPILER ${rustload_cc} FLAGS --glibc ${glibc} ${flags}
                SOURCES try/app_calls.c LIBS ${libs})
  endforeach()
endforeach()
get_property(old_fixture_files DIRECTORY PROPERTY old_fixture_files)
add_custom_target(try_old_devices ALL DEPENDS ${old_fixture_files} try_fixtures)

set(runs_everywhere VERDICT "ran, host went on" DLOPEN "ran, host went on \\(app_start returned 0\\)"
    SHOWS "${try_says} 3 of 3 ways ran the application and the host went on")
# refused(LIBRARY VERSION): the verdicts of an open refused for a version LIBRARY lacks.
macro(refused library version)
  set(refusal "the launcher's own message: Error: /lib/${library}: version `${version}' not found \\(required by ${fixed_path}\\)")
  set(refused VERDICT "${refusal} \\(the host went on\\)" DLOPEN "${refusal} \\(the host went on, app_start returned 1\\)"
      SHOWS "${try_says} 0 of 3 ways ran the application and the host went on")
endmacro()

foreach(glibc IN LISTS old_device_glibcs)
  set(on_device OPTIONS --glibc ${glibc})
  try_case(old_${glibc}.built_for_2.17 APP ${try_fixtures}/app_sound_glibc_2.17.so STATUS 0 ${on_device}
    ${runs_everywhere} "  application stdout: [app] rust_load"
    "rustload try: ${try_fixtures}/app_sound_glibc_2.17.so at /data/app/MAINAPP/lib/rustapp.so, on qemu-arm -cpu arm926 (ARMv5TE), an old device of glibc ${glibc}")
  refused(libc\\.so\\.6 GLIBC_2\\.34)
  try_case(old_${glibc}.plain_build_refused APP ${try_fixtures}/app_thread_plain.so ${on_device} ${refused})
endforeach()
# libm.so.6 is the device's too; a version is kept up to the device's own and no further.
refused(libm\\.so\\.6 GLIBC_2\\.29)
try_case(old_2.28.plain_libm_refused APP ${try_fixtures}/app_exp_plain.so OPTIONS --glibc 2.28 ${refused})
try_case(old_2.28.built_for_2.28 APP ${try_fixtures}/app_fcntl_glibc_2.28.so STATUS 0 OPTIONS --glibc 2.28
  ${runs_everywhere} "  application stdout: [app] rust_load: fcntl says standard output is open")
try_case(old_2.17.fcntl64_wrapper APP ${try_fixtures}/app_fcntl64_glibc_2.17.so STATUS 0 OPTIONS --glibc 2.17
  ${runs_everywhere} "  application stdout: [app] rust_load: fcntl says standard output is open")
refused(libc\\.so\\.6 GLIBC_2\\.28)
try_case(old_2.17.built_for_2.28_refused APP ${try_fixtures}/app_fcntl_glibc_2.28.so OPTIONS --glibc 2.17 ${refused})
# Before 2.34 the thread functions lived in libpthread.so.0: the old device's libc.so.6
# hides them at their old versions and its libpthread.so.0 has them, so a build that
# binds one from libc alone fails at its first call, as on a device of 2.28.
foreach(glibc IN LISTS old_device_glibcs)
  try_case(old_${glibc}.moved_function_needs_its_library APP ${try_fixtures}/app_thread_glibc_2.28.so
    OPTIONS --glibc ${glibc} STATUS 0 ${runs_everywhere}
    "  application stdout: [app] rust_load: pthread_create ran a thread")
endforeach()
try_case(old_2.28.moved_function_from_libc APP ${try_fixtures}/app_thread_from_libc.so OPTIONS --glibc 2.28
  VERDICT "the host ended with exit status 127 before going on: rust_load \\(or the host\\) ended the process"
  SHOWS "rustload try: 0 of 3 ways ran the application and the host went on"
  # The old device's folder is named for what it was made from (glibc-2.28-KEY).
  MATCHES "  application stderr: ${old_devices}/glibc-2\\.28-[0-9a-f]+/hosts/device_host: symbol lookup error: /data/app/MAINAPP/lib/rustapp\\.so: undefined symbol: pthread_create, version GLIBC_2\\.4")
# The table above, checked by rustload-check and started on the old device of its glibc:
# the checker passes exactly those that start. pthread_create bound from libc.so.6 at
# GLIBC_2.4, which libpthread.so.0 held on 2.28, starts nowhere, and the checker says why.
set(checked CHECKED)
foreach(glibc IN LISTS also_elsewhere_glibcs)
  foreach(row IN LISTS also_elsewhere)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 3 prints)
    try_case(old_${glibc}.checked.${name} APP ${try_fixtures}/app_${name}_glibc_${glibc}.so STATUS 0
      OPTIONS --glibc ${glibc} ${checked} ${runs_everywhere}
      "  (rustload-check exit status 0)" "  application stdout: [app] rust_load: ${prints}")
  endforeach()
endforeach()
try_case(old_2.28.checked.thread_from_libc APP ${try_fixtures}/app_thread_from_libc.so
  OPTIONS --glibc 2.28 ${checked}
  VERDICT "the host ended with exit status 127 before going on: rust_load \\(or the host\\) ended the process. rustload-check found: it takes pthread_create, pthread_join \\(GLIBC_2\\.4\\) from libc\\.so\\.6, but at glibc 2\\.28 libpthread\\.so\\.0 held them.*"
  SHOWS "  (rustload-check exit status 1)" "${try_says} 0 of 3 ways ran the application and the host went on")
# Below 2.18 what ran every way is started on 2.18 too, and says so.
try_case(old_2.17.built_for_2.17_same_on_2.18 APP ${try_fixtures}/app_sound_glibc_2.17.so STATUS 0
  OPTIONS --glibc 2.17 ${runs_everywhere}
  "rustload try: on glibc 2.18 too, every way ran the application and the host went on")

# The user's own host program (here the old device's device_host, as if copied from a
# device) hosts the preload and needed ways, with the arguments given; its loader's lines
# tell that the launcher was in it and that it went on.
try_case(old_2.23.own_host APP ${try_fixtures}/app_sound_glibc_2.17.so STATUS 0 WAYS preload needed
  OPTIONS --glibc 2.23 --host ${old_devices}/glibc-2.23/hosts/device_host first second
  VERDICT "ran, host went on"
  SHOWS "--- preload: the host ${old_devices}/glibc-2.23/hosts/device_host with the launcher preloaded"
        "  application stdout: [app] rust_load")
set_tests_properties(try.old_2.23.own_host PROPERTIES FIXTURES_REQUIRED old_device_2.23)

# The plain builds, and that one, run on the toolchain's own glibc (the tests' --glibc 2.36).
foreach(call thread exp thread_from_libc)
  set(app app_${call}_plain)
  if(call STREQUAL thread_from_libc)
    set(app app_thread_from_libc)
  endif()
  try_case(plain_${call} APP ${try_fixtures}/${app}.so STATUS 0 ${runs_everywhere})
endforeach()

# Versions no glibc for ARM EABI had, or none the toolchain knows, are refused before anything
# runs, by the one glibc rule. Each row: the value|what the line says of it.
set(glibc_range "give the device's, from --glibc 2.4 to --glibc 2.36")
foreach(row "2.3|--glibc 2.3 is older than 2.4, the first glibc of ARM EABI, which every device of EABI 5 has at least: ${glibc_range}"
            "2.37|--glibc 2.37 is newer than 2.36, the newest glibc the toolchain links for: give --glibc 2.36"
            "3.0|--glibc 3.0 is not a glibc version: ${glibc_range}"
            "2.28.1|--glibc 2.28.1 is not a glibc version: ${glibc_range}"
            "2.028|--glibc 2.028 is not a glibc version: ${glibc_range}"
            "two|--glibc two is not a glibc version: ${glibc_range}")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 bad)
  list(GET fields 1 message)
  string(REPLACE "." "\\." message "${message}")
  add_test(NAME try.old_device_refuses_glibc_${bad}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 2 --match "error: ${message}.*"
                   -- ${rustload_try} --glibc ${bad} ${try_fixtures}/app_sound_glibc_2.17.so)
endforeach()

# The Rust sample on the old devices: built for each one's glibc (the default build is for
# DEVICE_GLIBC), it runs there three ways; linked plainly, it is refused.
if(NOT RUST_ARMEL_SKIP_REASON)
  set(rust_sample_on_device "${RUST_APP_ARMEL}")
  set(rust_sample_shows ${runs_everywhere} "  application stdout: [rust app] 4 threads joined, their total under a Mutex: 10")
  foreach(glibc 2.17 2.28)
    rust_app_cdylib(TARGET try_rust_app_glibc_${glibc} OUTPUT_VARIABLE rust_app_for_${glibc} RUST current GLIBC ${glibc})
    add_dependencies(try_old_devices try_rust_app_glibc_${glibc})
    try_case(old_${glibc}.rust_app APP ${rust_app_for_${glibc}} STATUS 0 OPTIONS --glibc ${glibc}
      ${rust_sample_shows})
  endforeach()
  # Its entry waits for a thread whose thread-local has a destructor: on 2.18 that waits
  # for the loader's lock, which the dlopen host holds, and make try reports that way.
  rust_app_cdylib(TARGET try_rust_thread_local_glibc_2.17 OUTPUT_VARIABLE thread_local_app RUST current GLIBC 2.17
                  CRATE ${PROJECT_SOURCE_DIR}/tests/rust-crates/thread-local LIBRARY thread_local_app)
  add_dependencies(try_old_devices try_rust_thread_local_glibc_2.17)
  try_case(old_2.17.thread_local_hangs_on_2.18 APP ${thread_local_app} OPTIONS --glibc 2.17 --timeout 2
    MATCHES "  dlopen on glibc 2\\.18: still waiting after 4 s \\(--timeout 2 for each of its two starts\\): rust_load has not returned, .*" ${runs_everywhere}
    "  application stdout: [rust thread-local] rust_load joined its thread: true"
    "--- the same on an old device of glibc 2.18, whose thread-local destructors take the loader's lock"
    "rustload try: on glibc 2.18, 1 of 3 ways gave another verdict (above): it runs on a device of 2.17, but not so on one of 2.18 or newer")
  try_case(old_${DEVICE_GLIBC}.rust_app_default APP ${RUST_APP_ARMEL} STATUS 0
    OPTIONS --glibc ${DEVICE_GLIBC} ${rust_sample_shows})
  # Linked for the toolchain's own glibc, as a plain build links.
  rust_app_cdylib(TARGET try_rust_app_plain OUTPUT_VARIABLE rust_app_plain RUST current GLIBC ${TOOLCHAIN_GLIBC})
  add_dependencies(try_old_devices try_rust_app_plain)
  refused(libc\\.so\\.6 GLIBC_2\\.3[0-9])  # the first of its versions newer than 2.28 the loader checks
  try_case(old_2.28.rust_app_plain_refused APP ${rust_app_plain} OPTIONS --glibc 2.28 ${refused})
else()
  foreach(name old_2.17.rust_app old_2.17.thread_local_hangs_on_2.18 old_2.28.rust_app old_${DEVICE_GLIBC}.rust_app_default old_2.28.rust_app_plain_refused)
    skipped_test(try.${name} "${RUST_ARMEL_SKIP_REASON}")
  endforeach()
endif()

# Applications on the kit (tests/rust-crates/kit-cases, every case in one library but its
# panic, which fails a way: rust_app_small_panicking shows that one), linked
# without -z nodelete so that the kit alone keeps them loaded: built for 2.17 and for
# DEVICE_GLIBC, each started three ways on the old devices it can run on and on the
# default device. Every way runs each case within rust_load; in the dlopen way the
# loader's lock is held all through the first run (a thread's dladdr waits for it), so
# that run ends before the host's dlopen returns. The destructor of run's thread runs at
# the exit of every host that calls exit (not Debian's dash, which ends with _exit), and
# there SIGPIPE is as the host had it again.
set(kit_cases_at_exit "  application stdout: [kit cases] thread-locals: the destructor of run's thread ran at the host's exit"
    "  application stdout: [kit cases] service: at the host's exit SIGPIPE is unblocked, as the host had it")
set(kit_cases_each_way "[kit cases] run within rust_load"
    "[kit cases] threads: 4 threads joined, 4000 increments under a parking_lot mutex"
    "[kit cases] tokio: \"hello\" echoed over 127.0.0.1 by a 2-worker runtime"
    "[kit cases] signal-hook: SIGUSR1 raised, handled"
    "[kit cases] thread-locals: a thread's destructors ran as it ended: second, first, one registered by a destructor"
    "[kit cases] broken pipe: a write on run's thread: BrokenPipe, on its own thread: BrokenPipe"
    "[kit cases] broken pipe: signal-hook's iterator got Some(12), and was closed after its thread ended"
    "[kit cases] service: ready, and runs on after run returns")
list(TRANSFORM kit_cases_each_way PREPEND "  application stdout: ")
set(kit_cases_shows "[kit cases] run ended within the host's dlopen: a thread's dladdr has waited all through it for the loader's lock"
    "[kit cases] service: answered start 2"
    "[kit cases] service: stopping at the host's exit, after 2 start(s)")
set(kit_cases_panic "  application stderr: kit_cases: started again from within its own run, not started again"
    "  application stdout: [kit cases] app_start from within run returned 0")
foreach(built_for 2.17 ${DEVICE_GLIBC})
  set(devices "--glibc|2.17" "--glibc|${DEVICE_GLIBC}" "default")
  set(shows ${kit_cases_shows})
  if(NOT built_for STREQUAL 2.17)
    list(REMOVE_AT devices 0)
  endif()
  list(TRANSFORM shows PREPEND "  application stdout: ")
  if(RUST_ARMEL_SKIP_REASON)
    foreach(device IN LISTS devices)
      string(REGEX REPLACE "^--glibc\\|" "old_" device "${device}")
      skipped_test(try.kit_cases_${built_for}.${device} "${RUST_ARMEL_SKIP_REASON}")
    endforeach()
    continue()
  endif()
  rust_app_cdylib(TARGET try_kit_cases_glibc_${built_for} OUTPUT_VARIABLE kit_cases_app RUST current GLIBC ${built_for}
                  CRATE ${rust_crates}/kit-cases LIBRARY kit_cases
                  FEATURES threads,tokio-echo,signals,thread-locals,broken-pipe,service,reentry)
  add_dependencies(try_old_devices try_kit_cases_glibc_${built_for})
  foreach(device IN LISTS devices)
    if(device STREQUAL default)
      set(options "")
    else()
      string(REPLACE "|" ";" options "${device}")
      string(REGEX REPLACE "^--glibc\\|" "old_" device "${device}")
    endif()
    set(each_way ${kit_cases_each_way})
    set(same_on_2.18 "")
    if(options)
      list(APPEND each_way ${kit_cases_at_exit})
    endif()
    if(device STREQUAL old_2.17)
      # make try starts it on 2.18 as well, whose thread-local destructors take the
      # loader's lock: on the kit, that makes no difference.
      set(same_on_2.18 "${try_says} on glibc 2.18 too, every way ran the application and the host went on")
    endif()
    try_case(kit_cases_${built_for}.${device} APP ${kit_cases_app} STATUS 0 OPTIONS ${options}
      ${runs_everywhere} ${shows} ${kit_cases_panic} ${kit_cases_at_exit} ${same_on_2.18} EACH_WAY ${each_way})
    set_tests_properties(try.kit_cases_${built_for}.${device} PROPERTIES TIMEOUT 300)
  endforeach()
endforeach()

# rustload build as users run it: it builds a crate for an old glibc and prints the
# library's path alone, and the old device of that glibc starts it three ways.
set(rustload ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home $<TARGET_FILE:rustload-tool>)
if(NOT RUST_ARMEL_SKIP_REASON)
  add_test(NAME try.make_app.edition_2024_on_2.17
    COMMAND sh -c "target=$1; shift; lib=$(\"$0\" build --glibc 2.17 --target-dir \"$target\") && exec \"$@\" \"$lib\""
            $<TARGET_FILE:rustload-tool> ${try_dir}/rustload-build/edition-2024
            ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 0
            --line "  application stdout: [rust 2024] LazyLock: \"edition 2024 on arm\", initialised 1 time(s), all 4 threads agreed"
            --line "rustload try: 3 of 3 ways ran the application and the host went on"
            -- ${rustload_try} --no-check ${try_launcher} --glibc 2.17)
  set_tests_properties(try.make_app.edition_2024_on_2.17 PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/rust-crates/edition-2024
    ENVIRONMENT RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
  # A crate whose dependencies' build scripts probe the compiler (autocfg): indexmap's
  # IndexMap::new() and num-traits' Bounded for i128 exist only when the probes see the
  # device's std; built with the current Rust, it starts three ways and shows what it computed.
  add_test(NAME try.rust_probed_dependencies
    COMMAND sh -c "target=$1; shift; lib=$(\"$0\" build --target-dir \"$target\") && exec \"$@\" \"$lib\""
            $<TARGET_FILE:rustload-tool> ${try_dir}/rustload-build/probed-deps
            ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 0
            --line "  application stdout: [probed] IndexMap: 8 distinct words, first the=3; i128 max 170141183460469231731687303715884105727"
            --line "  application stdout: [probed] i128 bounds: -170141183460469231731687303715884105728 .. 170141183460469231731687303715884105727"
            --line "rustload try: 3 of 3 ways ran the application and the host went on"
            -- ${rustload_try} --no-check ${try_launcher})
  set_tests_properties(try.rust_probed_dependencies PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/rust-crates/probed-deps
    ENVIRONMENT RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
else()
  skipped_test(try.make_app.edition_2024_on_2.17 "${RUST_ARMEL_SKIP_REASON}")
  skipped_test(try.rust_probed_dependencies "${RUST_ARMEL_SKIP_REASON}")
endif()
# rustload new, then rustload build in the new crate, then make try, as a new user runs
# them: the new crate builds, is linked NODELETE, and starts three ways on the default
# device. With the crate's opt-out it is linked without (a sub-table of the crate's
# metadata beside it changes nothing), and rustload-check still sees that the kit keeps it loaded.
set(new_app_dir ${try_dir}/new-app)
if(NOT RUST_ARMEL_SKIP_REASON)
  add_test(NAME try.new_app.first_application
    COMMAND sh -c "rm -rf \"$0\" && \"$1\" new \"$0\" && lib=$(cd \"$0\" && \"$1\" build) && \"$2\" \"$lib\" && shift 2 && exec \"$@\" \"$lib\""
            ${new_app_dir}/first_app $<TARGET_FILE:rustload-tool>
            ${PROJECT_SOURCE_DIR}/tests/check-rust-app
            ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 0
            --line "  application stdout: [first_app] the application is running"
            --line "rustload try: 3 of 3 ways ran the application and the host went on"
            -- ${rustload_try} --no-check ${try_launcher})
  add_test(NAME try.new_app.nodelete_opt_out
    COMMAND sh -c "rm -rf \"$0\" && \"$1\" new \"$0\" && printf '[package.metadata.rustload]\\nnodelete = false\\n[package.metadata.rustload.notes]\\nwhy = \"the kit keeps it\"\\n' >>\"$0/Cargo.toml\" && lib=$(cd \"$0\" && \"$1\" build) && ! readelf -d \"$lib\" | grep NODELETE && shift && exec \"$@\" \"$lib\""
            ${new_app_dir}/unpinned_app $<TARGET_FILE:rustload-tool>
            ${PROJECT_SOURCE_DIR}/checker/tests/run-check --status 0 --contains "0 warnings" -- $<TARGET_FILE:rustload-check>)
  set_tests_properties(try.new_app.first_application try.new_app.nodelete_opt_out PROPERTIES TIMEOUT 300
    ENVIRONMENT RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
else()
  skipped_test(try.new_app.first_application "${RUST_ARMEL_SKIP_REASON}")
  skipped_test(try.new_app.nodelete_opt_out "${RUST_ARMEL_SKIP_REASON}")
endif()
# The new crate changed as users change it: the kit's entry in an edition 2024 crate (its
# #[no_mangle] is the kit's own, of 2021), and a panic = "abort" profile, which the kit
# refuses with the reason. Each row: name|the edit of Cargo.toml (sed)|rustload build's exit
# status|text its output holds.
set(abort_message "error: rustload-app: this build says panic = \"abort\", so a panic of the application would end the host's process, and the kit could not catch it. Set panic = \"unwind\" in the crate's [profile.release]")
foreach(row "edition_2024|s/^edition = \"2021\"/edition = \"2024\"/|0|/release/libedition_2024.so"
            "panic_abort|s/^panic = \"unwind\"/panic = \"abort\"/|1|${abort_message}")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 edit)
  list(GET fields 2 status)
  list(GET fields 3 text)
  if(RUST_ARMEL_SKIP_REASON)
    skipped_test(try.new_app.${name} "${RUST_ARMEL_SKIP_REASON}")
    continue()
  endif()
  add_test(NAME try.new_app.${name}
    COMMAND sh -c "rm -rf \"$0\" && \"$1\" new \"$0\" && sed -i \"$2\" \"$0/Cargo.toml\" && out=$(cd \"$0\" && \"$1\" build 2>&1); s=$?; printf '%s\\n' \"$out\"; [ $s = \"$3\" ] && printf '%s\\n' \"$out\" | grep -qF -- \"$4\""
            ${new_app_dir}/${name} $<TARGET_FILE:rustload-tool> "${edit}" ${status} "${text}")
  set_tests_properties(try.new_app.${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
endforeach()

# The kit built by Debian's 1.63, whose prebuilt standard library registers thread-local
# destructors the same way: the cases that need no other crate, on the DEVICE_GLIBC device.
if(RUST_ARMEL_SKIP_REASON_163)
  skipped_test(try.kit_cases_163.old_${DEVICE_GLIBC} "${RUST_ARMEL_SKIP_REASON_163}")
else()
  set(rust_device_linker ${DEVICE_CC})
  set(rust_device_link_args --glibc=${DEVICE_GLIBC})
  rust_app_cdylib(TARGET try_kit_cases_163 OUTPUT_VARIABLE kit_cases_163_app RUST 1.63
                  CRATE ${rust_crates}/kit-cases LIBRARY kit_cases FEATURES thread-locals,broken-pipe WITHOUT_NODELETE)
  add_dependencies(try_old_devices try_kit_cases_163)
  set(each_way "[kit cases] run within rust_load"
      "[kit cases] thread-locals: a thread's destructors ran as it ended: second, first, one registered by a destructor"
      "[kit cases] thread-locals: the destructor of run's thread ran at the host's exit"
      "[kit cases] broken pipe: a write on run's thread: BrokenPipe, on its own thread: BrokenPipe")
  list(TRANSFORM each_way PREPEND "  application stdout: ")
  try_case(kit_cases_163.old_${DEVICE_GLIBC} APP ${kit_cases_163_app} STATUS 0
    OPTIONS --glibc ${DEVICE_GLIBC} ${runs_everywhere}
    "  application stdout: [kit cases] run ended within the host's dlopen: a thread's dladdr has waited all through it for the loader's lock"
    EACH_WAY ${each_way})
  set_tests_properties(try.kit_cases_163.old_${DEVICE_GLIBC} PROPERTIES TIMEOUT 300)
endif()

# A C++ application whose entry joins a thread with thread_local destructors: linked by
# rustload-c++, they are registered without the loader's lock, so that the dlopen way
# runs as the others do (a plain build waits there for good: try.joins_thread), on the
# old devices and the default one; the entry's thread's runs at the exit of a host that
# calls exit (not dash), which needs the library still loaded after the launcher closed it.
set(cxx_thread_local_each_way
    "  application stdout: [app] rust_load joined its thread, whose thread_local destructors ran as it ended: second, first, one made by a destructor")
set(cxx_thread_local_at_exit "  application stdout: [app] the thread_local of rust_load's thread destroyed at the host's exit")
foreach(built_for 2.17 ${DEVICE_GLIBC})
  old_fixture(app_thread_local_destructors_glibc_${built_for} COMPILER ${rustload_cxx} FLAGS --glibc ${built_for} -pthread
              SOURCES try/app_thread_local_destructors.cpp)
  add_custom_target(try_cxx_thread_local_glibc_${built_for} ALL
                    DEPENDS ${try_fixtures}/app_thread_local_destructors_glibc_${built_for}.so)
  add_dependencies(try_old_devices try_cxx_thread_local_glibc_${built_for})
  set(devices "--glibc|${built_for}" "default")
  foreach(device IN LISTS devices)
    set(options "")
    if(NOT device STREQUAL default)
      string(REPLACE "|" ";" options "${device}")
      string(REGEX REPLACE "^--glibc\\|" "old_" device "${device}")
    endif()
    set(each_way ${cxx_thread_local_each_way})
    set(same_on_2.18 "")
    if(options)
      list(APPEND each_way ${cxx_thread_local_at_exit})
    endif()
    if(device STREQUAL old_2.17)
      set(same_on_2.18 "${try_says} on glibc 2.18 too, every way ran the application and the host went on")
    endif()
    try_case(cxx_thread_local_${built_for}.${device} APP ${try_fixtures}/app_thread_local_destructors_glibc_${built_for}.so
      STATUS 0 OPTIONS ${options} ${runs_everywhere} ${cxx_thread_local_at_exit} ${same_on_2.18} EACH_WAY ${each_way})
  endforeach()
endforeach()
