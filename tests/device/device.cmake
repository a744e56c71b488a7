# make device, and DEVICE= for make app, rustload-check and make try, on the tests' device
# root (tests/device/make-test-device): flat /lib with the toolchain's glibc hidden down to
# 2.23, Debian's busybox-static, a stand-in libsqlite3.so.0 and a stand-in dynamic program
# built for that glibc. Included by tests/try, whose launcher, fixtures and check-try it uses.
set(device_source_dir ${PROJECT_SOURCE_DIR}/tests/device)
set(device_dir ${CMAKE_CURRENT_BINARY_DIR}/device)
set(device_glibc 2.23)
set(make_device ${PROJECT_SOURCE_DIR}/scripts/make-device --checker $<TARGET_FILE:rustload-check>)
add_custom_command(OUTPUT ${device_dir}/fixture/root.tar
  COMMAND ${device_source_dir}/make-test-device --glibc ${device_glibc} --hider $<TARGET_FILE:hide-glibc-versions>
          --cc $<TARGET_FILE:rustload-cc> ${device_dir}/fixture
  DEPENDS hide-glibc-versions rustload-cc ${device_source_dir}/make-test-device ${device_source_dir}/sqlite3_standin.c
          ${device_source_dir}/standin_true.c ${PROJECT_SOURCE_DIR}/scripts/make-old-device
  COMMENT "Making the tests' device root of glibc ${device_glibc}")
# The device folder the DEVICE= tests use, read from the tarball.
add_custom_command(OUTPUT ${device_dir}/devices/test-device/device.env
  COMMAND ${make_device} --devices ${device_dir}/devices --name test-device ${device_dir}/fixture/root.tar
  DEPENDS ${device_dir}/fixture/root.tar rustload-check ${PROJECT_SOURCE_DIR}/scripts/make-device
  COMMENT "Reading the tests' device with make-device")
add_custom_command(OUTPUT ${device_dir}/devices/multiarch-device/device.env
  COMMAND ${make_device} --devices ${device_dir}/devices --name multiarch-device ${device_dir}/fixture/multiarch-root
  DEPENDS ${device_dir}/fixture/root.tar rustload-check ${PROJECT_SOURCE_DIR}/scripts/make-device
  COMMENT "Reading the tests' multiarch device with make-device")
add_custom_command(OUTPUT ${device_dir}/devices/armv7-device/device.env
  COMMAND ${make_device} --devices ${device_dir}/devices --name armv7-device ${device_dir}/bad/armv7
  DEPENDS ${device_dir}/bad/not-a-tarball rustload-check ${PROJECT_SOURCE_DIR}/scripts/make-device
  COMMENT "Reading the tests' ARMv7 device with make-device")
add_custom_command(OUTPUT ${device_dir}/bad/not-a-tarball
  COMMAND ${device_source_dir}/make-bad-sources ${device_dir}/bad
  DEPENDS ${device_source_dir}/make-bad-sources
  COMMENT "Making the sources make-device refuses")
set(test_device ${device_dir}/devices/test-device)
# C application libraries built for the device: one calling its libsqlite3, one ending the process.
foreach(call SQLITE3 EXIT)
  string(TOLOWER ${call} name)
  set(libraries "")
  if(call STREQUAL SQLITE3)
    set(libraries -L${test_device}/link -lsqlite3)
  endif()
  add_custom_command(OUTPUT ${device_dir}/app_${name}_c.so
    COMMAND $<TARGET_FILE:rustload-cc> --glibc ${device_glibc} -march=armv5te -marm -mfloat-abi=soft -O2 -shared -fPIC
            -DCALL_${call} -o ${device_dir}/app_${name}_c.so ${device_source_dir}/app_device.c ${libraries}
    DEPENDS ${device_source_dir}/app_device.c rustload-cc ${test_device}/device.env
    COMMENT "Building the device's ARM fixture app_${name}_c.so")
endforeach()
add_custom_target(device_fixtures ALL DEPENDS ${test_device}/device.env ${device_dir}/devices/multiarch-device/device.env
                                              ${device_dir}/devices/armv7-device/device.env ${device_dir}/bad/not-a-tarball
                                              ${device_dir}/app_sqlite3_c.so ${device_dir}/app_exit_c.so)
add_dependencies(device_fixtures try_old_devices)

# make-device on the root, as a folder and as a tarball: the same summary of what it found.
set(device_summary
  --line "  glibc:      ${device_glibc} (the newest GLIBC_2.x its /lib/libc.so.6 defines)"
  --match "  libstdc\\+\\+:  GLIBCXX 3\\.4\\.[0-9]+ \\(/lib/libstdc\\+\\+\\.so\\.6\\)"
  --line "  layout:     flat (libraries in /lib /usr/lib)"
  --line "  loader:     /lib/ld-linux.so.3"
  --line "  C library:  ARMv5TE soft-float"
  --line "  shell:      /bin/busybox"
  --line "  hosts:      /usr/bin/true (dynamic: make try preloads the launcher into the first)"
  --match "  libraries:  [0-9]+: ld-linux\\.so\\.3 .* libc\\.so\\.6 .*libgcc_s\\.so\\.1 .*libsqlite3\\.so\\.0 .*libstdc\\+\\+\\.so\\.6 .*"
  --env "glibc=${device_glibc}" --env "layout=flat" --env "libdirs=/lib /usr/lib" --env "loader=/lib/ld-linux.so.3"
  --env "shell=/bin/busybox" --env "hosts=/usr/bin/true" --env "armv5te_libc=yes")
foreach(kind folder tarball)
  set(from ${device_dir}/fixture/root)
  if(kind STREQUAL tarball)
    set(from ${device_dir}/fixture/root.tar)
  endif()
  add_test(NAME device.make_device.from_${kind}
    COMMAND ${device_source_dir}/check-make-device ${device_summary}
            --match "make-device: the device mine, from ${from}, in .*/mine"
            -- ${make_device} --name mine ${from})
endforeach()

# Laid out as multiarch: the loader an absolute link, resolved inside the device's root.
set(multiarch_dirs "/lib/arm-linux-gnueabi /usr/lib/arm-linux-gnueabi /lib /usr/lib")
add_test(NAME device.make_device.multiarch
  COMMAND ${device_source_dir}/check-make-device
          --line "  layout:     multiarch (libraries in ${multiarch_dirs})"
          --line "  glibc:      ${device_glibc} (the newest GLIBC_2.x its /lib/arm-linux-gnueabi/libc.so.6 defines)"
          --line "  loader:     /lib/ld-linux.so.3"
          --env "layout=multiarch" --env "libdirs=${multiarch_dirs}"
          -- ${make_device} --name mine ${device_dir}/fixture/multiarch-root)

# A device whose C library is built for ARMv7 is read, and named as such.
add_test(NAME device.make_device.armv7_named
  COMMAND ${device_source_dir}/check-make-device
          --line "  C library:  ARMv7 soft-float"
          --line "  note:       an ARMv7 (or newer) C library: the launcher and ARMv5TE builds run on this device, but make try's ARM926 cannot run its programs"
          --line "  glibc:      2.23 (the newest GLIBC_2.x its /lib/libc.so.6 defines)"
          --line "  hosts:      none: every program copied is static, and loads no libraries (make try HOSTS=dlopen still runs)"
          --env "armv5te_libc=no" --env "flavour=ARMv7 soft-float"
          -- ${make_device} --name mine ${device_dir}/bad/armv7)

# What it refuses, each in one line, leaving nothing in the devices folder:
# NAME|SOURCE|LINE (SOURCE relative to the bad sources' folder; NAME the device's name).
set(bad ${device_dir}/bad)
set(not_plain "letters, digits and - _ . (a letter, digit or _ first), up to 64 characters")
foreach(row
    "no_libc|mine|${bad}/no-libc|make-device: ${bad}/no-libc: no libc.so.6 in /lib, /usr/lib or their arm-linux-gnueabi folders: not the root of a device with glibc"
    "link_out_of_root|mine|${bad}/escaping|make-device: ${bad}/escaping: no libc.so.6 in /lib, /usr/lib or their arm-linux-gnueabi folders: not the root of a device with glibc"
    "x86_root|mine|${bad}/x86|make-device: ${bad}/x86: its /lib/libc.so.6 is built for x86-64, 64-bit, not 32-bit ARM: this is not the root of an ARM device"
    "hard_float|mine|${bad}/armhf|make-device: ${bad}/armhf: a hard-float device: its /lib/libc.so.6 is armhf (ARMv7, hard-float), and the launcher and applications are built for soft-float (EABI 5) devices, which it cannot load"
    "missing_path|mine|${bad}/nothing-here|make-device: ${bad}/nothing-here: no such folder or file"
    "not_a_tarball|mine|${bad}/not-a-tarball|make-device: ${bad}/not-a-tarball: not a folder, and tar cannot unpack it (tar: This does not look like a tar archive)"
    "tarball_writing_out|mine|${bad}/escaping.tar|make-device: ${bad}/escaping.tar: not a folder, and tar cannot unpack it (tar: lib/x: Cannot open: Not a directory)"
    "name_with_slash|a/b|${device_dir}/fixture/root|make-device: the name 'a/b' is not plain: ${not_plain}"
    "name_dot_dot|..|${device_dir}/fixture/root|make-device: the name '..' is not plain: ${not_plain}"
    "name_hidden|.mine|${device_dir}/fixture/root|make-device: the name '.mine' is not plain: ${not_plain}")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 case_name)
  list(GET fields 1 name)
  list(GET fields 2 from)
  list(GET fields 3 message)
  add_test(NAME device.make_device.refuses_${case_name}
    COMMAND ${device_source_dir}/check-make-device --status 2 --line "${message}" -- ${make_device} --name ${name} ${from})
endforeach()
# Nothing was written through the tarball's link.
add_test(NAME device.make_device.tarball_wrote_nothing_outside
  COMMAND sh -c "[ -z \"$(ls -A \"$0\")\" ] || { ls -la \"$0\"; exit 1; }" ${bad}/outside)
set_tests_properties(device.make_device.tarball_wrote_nothing_outside PROPERTIES DEPENDS device.make_device.refuses_tarball_writing_out)
# Over SSH: what the reader gives (here one that copies a folder, with the reader's
# interface) is read as a folder is, and its kernel and CPU are in the summary and device.env.
add_test(NAME device.make_device.over_ssh
  COMMAND ${device_source_dir}/check-make-device ${device_summary}
          --line "  kernel:     6.1.0-28-armmp" --line "  cpu:        ARMv7 Processor rev 5 (v7l)"
          --env "ssh_url=ssh://root@127.0.0.1:2222" --env "kernel=6.1.0-28-armmp" --env "cpu=ARMv7 Processor rev 5 (v7l)"
          --match "make-device: the device mine, from ssh://root@127\\.0\\.0\\.1:2222/.*/fixture/root, in .*/mine"
          -- ${make_device} --ssh-reader ${device_source_dir}/read-device-by-copy --name mine
             ssh://root@127.0.0.1:2222${device_dir}/fixture/root)
# A reader that fails says why, and make-device leaves nothing; with none, it says so.
add_test(NAME device.make_device.refuses_unreachable_ssh
  COMMAND ${device_source_dir}/check-make-device --status 2
          --line "read-device-by-copy: cannot reach ssh://root@127.0.0.1:2222/nothing-here: no folder /nothing-here"
          -- ${make_device} --ssh-reader ${device_source_dir}/read-device-by-copy --name mine ssh://root@127.0.0.1:2222/nothing-here)
add_test(NAME device.make_device.refuses_ssh_without_its_reader
  COMMAND ${device_source_dir}/check-make-device --status 2
          --line "make-device: cannot read over SSH here: ${device_dir}/no-reader is not in this checkout"
          -- ${make_device} --ssh-reader ${device_dir}/no-reader --name mine ssh://root@127.0.0.1:9)

# The devices read by make device (a device.env each) are tried by scripts/try-on-device
# until rustload device add reads them (a device.toml each), which rustload try takes.
set(try_case_command ${PROJECT_SOURCE_DIR}/scripts/try-on-device --no-check --launcher ${armel_build}/librustload.so
    --dlopen-host ${armel_build}/examples/try_host)
set(try_on_device ${try_case_command} --glibc 2.36)
set(try_says "try-on-device:")
set(runs_everywhere VERDICT "ran, host went on" DLOPEN "ran, host went on \\(app_start returned 0\\)"
    SHOWS "${try_says} 3 of 3 ways ran the application and the host went on")
set(on_test_device --device ${test_device} --cc $<TARGET_FILE:rustload-cc> --checker $<TARGET_FILE:rustload-check>)
# A plain build, which needs glibc 2.34, is refused there in the loader's words, and the
# checker judging against the device says why first.
refused(libc\\.so\\.6 GLIBC_2\\.34)
set(found ". rustload-check found: it needs GLIBC_2\\.34 of libc\\.so\\.6, and the device's glibc is 2\\.23: .*")
try_case(device.plain_build_refused APP ${try_fixtures}/app_thread_plain.so OPTIONS ${on_test_device}
  VERDICT "${refusal} \\(the host went on\\)${found}" DLOPEN "${refusal} \\(the host went on, app_start returned 1\\)${found}"
  SHOWS "try-on-device: 0 of 3 ways ran the application and the host went on" "  (rustload-check exit status 1)")
# The device's own dynamic program hosts the preload and needed ways, our try_host built
# for its glibc the dlopen way; the C fixture built for 2.17 runs all three.
try_case(device.built_for_2.17 APP ${try_fixtures}/app_sound_glibc_2.17.so STATUS 0 OPTIONS ${on_test_device}
  ${runs_everywhere} "  application stdout: [app] rust_load"
  "--- preload: the device's /usr/bin/true with the launcher preloaded"
  "--- needed: a copy of the device's /usr/bin/true that needs the launcher (patchelf --add-needed)"
  "--- dlopen: our try_host (rustload-cc --glibc ${device_glibc}), which dlopen()s the launcher and calls app_start again"
  "  (rustload-check exit status 0)")
# On the multiarch device, where the device's loader is a link into its own lib/arm-linux-gnueabi.
try_case(device.multiarch.calls_its_libsqlite3 APP ${device_dir}/app_sqlite3_c.so STATUS 0
  OPTIONS --device ${device_dir}/devices/multiarch-device --cc $<TARGET_FILE:rustload-cc> --checker $<TARGET_FILE:rustload-check>
  ${runs_everywhere} "  application stdout: [app] rust_load: the device's libsqlite3 is 3.22.0" "  (rustload-check exit status 0)")
# An application that ends the process in rust_load: its host never goes on, which the
# device's loader alone tells (it never hands control to the program).
try_case(device.exits_in_rust_load APP ${device_dir}/app_exit_c.so OPTIONS ${on_test_device} WAYS preload needed
  VERDICT "the host ended with exit status 3 before going on: rust_load \\(or the host\\) ended the process"
  SHOWS "  application stdout: [app] rust_load: ending the process with exit status 3")
try_case(device.calls_its_libsqlite3 APP ${device_dir}/app_sqlite3_c.so STATUS 0 OPTIONS ${on_test_device} ${runs_everywhere}
  "  application stdout: [app] rust_load: the device's libsqlite3 is 3.22.0")

# make app DEVICE= on a crate that links the device's own libsqlite3: it needs nothing newer
# than the device's glibc, the checker passes it, and it starts three ways there, where the
# device's libsqlite3 answers.
if(NOT RUST_ARMEL_SKIP_REASON)
  add_test(NAME device.make_app_sqlite3
    COMMAND sh -c "device=$1; crate=$2; floor=$3; shift 3; lib=$(\"$0\" --device \"$device\" \"$crate\" | tail -n 1) &&
                   ${PROJECT_SOURCE_DIR}/tests/check-glibc-floor \"$lib\" ${device_glibc} && exec \"$@\" \"$lib\""
            ${PROJECT_SOURCE_DIR}/scripts/build-app ${test_device} ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3 ${device_glibc}
            ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 0
            --line "  application stdout: [rust sqlite3] the device's libsqlite3 is 3.22.0 (3022000)"
            --line "  (rustload-check exit status 0)"
            --line "--- preload: the device's /usr/bin/true with the launcher preloaded"
            --line "try-on-device: 3 of 3 ways ran the application and the host went on"
            -- ${try_on_device} ${on_test_device})
  set_tests_properties(device.make_app_sqlite3 PROPERTIES TIMEOUT 300)
  # Without the device, -lsqlite3 finds nothing: the toolchain has no libsqlite3.
  add_test(NAME device.make_app_sqlite3_needs_the_device
    COMMAND sh -c "out=$(\"$0\" \"$1\" 2>&1); s=$?; printf '%s\\n' \"$out\"; [ $s != 0 ] && printf '%s\\n' \"$out\" | grep -q 'cannot find -lsqlite3'"
            ${PROJECT_SOURCE_DIR}/scripts/build-app ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3)
  set_tests_properties(device.make_app_sqlite3_needs_the_device PROPERTIES TIMEOUT 300)
else()
  skipped_test(device.make_app_sqlite3 "${RUST_ARMEL_SKIP_REASON}")
  skipped_test(device.make_app_sqlite3_needs_the_device "${RUST_ARMEL_SKIP_REASON}")
endif()

# rustload-check --device: the device's glibc and libraries. The stand-in libsqlite3 is
# found there; the toolchain's default device has none.
# device_check(NAME STATUS REGEX ARGS...): the checker on ARGS exits STATUS, a line matching REGEX.
function(device_check name status regex)
  add_test(NAME device.check_${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/try/check-try --status ${status} --match "${regex}" -- $<TARGET_FILE:rustload-check> ${ARGN})
endfunction()
device_check(finds_the_devices_library 0
  ".*app_sqlite3_c.so: will load and start on the device \\(${test_device}/root, glibc ${device_glibc}\\), 0 warnings"
  --device ${test_device} ${device_dir}/app_sqlite3_c.so)
device_check(without_the_device 1 ".*app_sqlite3_c.so: error: it needs libsqlite3.so.0, which the device does not have: .*"
  ${device_dir}/app_sqlite3_c.so)
device_check(fix_names_the_device 1
  ".*app_thread_plain.so: error: it needs GLIBC_2.34 of libc.so.6, and the device's glibc is 2.23: .*; fix: link it for the device's glibc: rustload-cc --glibc 2.23 \\(for Rust: make app CRATE=<crate> DEVICE=${test_device}\\), or use a device with glibc 2.34 or later"
  --device ${test_device} ${try_fixtures}/app_thread_plain.so)
device_check(refuses_a_folder_that_is_no_device 2
  "rustload-check: ${device_dir}/fixture/root is not a device folder: it has no device.env \\(make device FROM=\\.\\.\\. NAME=\\.\\.\\. makes one\\)"
  --device ${device_dir}/fixture/root ${device_dir}/app_sqlite3_c.so)
# A copy of a newer glibc with its newer versions hidden (their hashes not their names'),
# given as the sysroot: the checker sees what the loader sees, glibc 2.23, and refuses a
# plain build's GLIBC_2.34 need, as the loader does.
device_check(sees_hidden_versions 1 ".*app_thread_plain.so: error: it needs GLIBC_2.34 of libc.so.6, and the device.s glibc is 2.23: .*"
  --sysroot ${old_devices}/glibc-2.23 ${try_fixtures}/app_thread_plain.so)
# The old device is made by the first rustload try on it.
set_tests_properties(device.check_sees_hidden_versions PROPERTIES FIXTURES_REQUIRED old_device_2.23)

# With no device and no glibc given, rustload try starts it on the old device of 2.23, as
# rustload build builds for and rustload-check judges against: a plain build is refused there.
refused(libc\\.so\\.6 GLIBC_2\\.34)
add_test(NAME try.default_device_is_2.23
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 1
          --line "rustload try: ${try_fixtures}/app_thread_plain.so at /data/app/MAINAPP/lib/rustapp.so, on qemu-arm -cpu arm926 (ARMv5TE), an old device of glibc 2.23"
          --line "rustload try: 0 of 3 ways ran the application and the host went on"
          --match "  preload verdict: ${refusal} \\(the host went on\\)"
          -- ${rustload_try} --no-check ${try_launcher} ${try_fixtures}/app_thread_plain.so)
set_tests_properties(try.default_device_is_2.23 PROPERTIES FIXTURES_SETUP old_device_2.23)


# DEVICE= that names no device, or with GLIBC= as well: refused in one line, before anything
# is built or run. Rows NAME@@LINE@@COMMAND (the lines hold "|").
set(no_device "no device 'nonesuch' in ${PROJECT_SOURCE_DIR}/build/devices: make it with make device FROM=FOLDER|TARBALL|ssh://... NAME=nonesuch")
foreach(row "make_app_no_device@@build-app: ${no_device}@@${PROJECT_SOURCE_DIR}/scripts/build-app;--device;nonesuch;${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3"
            "make_app_device_and_glibc@@build-app: give --glibc or --device, not both: the device's glibc is its own@@${PROJECT_SOURCE_DIR}/scripts/build-app;--glibc;2.17;--device;${test_device};${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3"
            "make_try_no_device@@try-on-device: ${no_device}@@${try_on_device};--device;nonesuch;${try_fixtures}/app_sound.so"
            "make_try_armv7_device@@try-on-device: the device armv7-device's C library is built for ARMv7 soft-float, which the emulated ARM926 (ARMv5TE) cannot run: make try cannot start its programs@@${try_on_device};--device;${device_dir}/devices/armv7-device;--hosts;dlopen;${try_fixtures}/app_sound.so"
            "make_try_not_a_device_folder@@try-on-device: ${device_dir}/fixture/root is not a device folder: it has no device.env (make device FROM=... NAME=... makes one)@@${try_on_device};--device;${device_dir}/fixture/root;${try_fixtures}/app_sound.so")
  string(REPLACE "@@" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 message)
  string(REGEX REPLACE "^[^@]*@@[^@]*@@" "" command "${row}")
  add_test(NAME device.refuses_${name}
    COMMAND sh -c "out=$(\"$@\" 2>&1); s=$?; printf '%s\\n' \"$out\"; [ $s = 2 ] && printf '%s\\n' \"$out\" | grep -qxF -- \"$0\""
            "${message}" ${command})
endforeach()

# The same on a device folder as rustload device add writes it (tests/try's record-device,
# on this device's root), through rustload try: the device's own program hosts the preload
# and needed ways, our try_host built for its glibc the dlopen way.
unset(try_case_command)
set(try_says "rustload try:")
set(runs_everywhere VERDICT "ran, host went on" DLOPEN "ran, host went on \\(app_start returned 0\\)"
    SHOWS "${try_says} 3 of 3 ways ran the application and the host went on")
try_case(device.record.built_for_2.17 APP ${try_fixtures}/app_sound_glibc_2.17.so STATUS 0 OPTIONS --device ${record_device}
  ${runs_everywhere} "  application stdout: [app] rust_load"
  "--- preload: the device's /usr/bin/true with the launcher preloaded"
  "--- needed: a copy of the device's /usr/bin/true that needs the launcher (patchelf --add-needed)"
  "--- dlopen: our try_host (rustload-cc --glibc ${device_glibc}), which dlopen()s the launcher and calls app_start again")
try_case(device.record.exits_in_rust_load APP ${device_dir}/app_exit_c.so OPTIONS --device ${record_device} WAYS preload needed
  VERDICT "the host ended with exit status 3 before going on: rust_load \\(or the host\\) ended the process"
  SHOWS "  application stdout: [app] rust_load: ending the process with exit status 3")
try_case(device.record.calls_its_libsqlite3 APP ${device_dir}/app_sqlite3_c.so STATUS 0 OPTIONS --device ${record_device}
  ${runs_everywhere} "  application stdout: [app] rust_load: the device's libsqlite3 is 3.22.0")
