# make device, and DEVICE= for make app, rustload-check and make try, on the tests' device
# root (tests/device/make-test-device): flat /lib with the toolchain's glibc hidden down to
# 2.23, Debian's busybox-static, a stand-in libsqlite3.so.0 and a stand-in dynamic program
# built for that glibc. Included by tests/try, whose launcher, fixtures and check-try it uses.
set(device_source_dir ${PROJECT_SOURCE_DIR}/tests/device)
set(device_dir ${CMAKE_CURRENT_BINARY_DIR}/device)
set(device_glibc 2.23)
# The devices the DEVICE= tests use, read by rustload device add into a RUSTLOAD_HOME of
# their own.
set(device_home ${device_dir}/home)
set(device_add ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${device_home} $<TARGET_FILE:rustload-tool> device add)
set(devices ${device_home}/data/devices)
add_custom_command(OUTPUT ${device_dir}/fixture/root.tar
  COMMAND ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home
          ${device_source_dir}/make-test-device --glibc ${device_glibc} --rustload $<TARGET_FILE:rustload-tool>
          --cc $<TARGET_FILE:rustload-cc> ${device_dir}/fixture
  DEPENDS hide-glibc-versions rustload-cc rustload-tool ${device_source_dir}/make-test-device
          ${device_source_dir}/sqlite3_standin.c ${device_source_dir}/standin_true.c
  COMMENT "Making the tests' device root of glibc ${device_glibc}")
add_custom_command(OUTPUT ${devices}/test-device/device.toml
  COMMAND ${device_add} test-device ${device_dir}/fixture/root.tar >/dev/null
  DEPENDS ${device_dir}/fixture/root.tar rustload-tool
  COMMENT "Reading the tests' device with rustload device add")
add_custom_command(OUTPUT ${devices}/multiarch-device/device.toml
  COMMAND ${device_add} multiarch-device ${device_dir}/fixture/multiarch-root >/dev/null
  DEPENDS ${device_dir}/fixture/root.tar rustload-tool
  COMMENT "Reading the tests' multiarch device with rustload device add")
add_custom_command(OUTPUT ${devices}/armv7-device/device.toml
  COMMAND ${device_add} armv7-device ${device_dir}/bad/armv7 >/dev/null
  DEPENDS ${device_dir}/bad/not-a-tarball rustload-tool
  COMMENT "Reading the tests' ARMv7 device with rustload device add")
add_custom_command(OUTPUT ${device_dir}/bad/not-a-tarball
  COMMAND ${device_source_dir}/make-bad-sources ${device_dir}/bad
  DEPENDS ${device_source_dir}/make-bad-sources
  COMMENT "Making the sources rustload device add refuses")
find_package(LibArchive REQUIRED)
add_executable(make_hostile_tarballs ${device_source_dir}/make_hostile_tarballs.cpp)
target_link_libraries(make_hostile_tarballs PRIVATE LibArchive::LibArchive)
set(hostile ${device_dir}/hostile)
add_custom_command(OUTPUT ${hostile}/nodes-and-modes.tar
  COMMAND make_hostile_tarballs ${device_dir}/fixture/root ${hostile}
  DEPENDS make_hostile_tarballs ${device_dir}/fixture/root.tar
  COMMENT "Making the hostile tarballs of the device tests")
set(test_device ${devices}/test-device)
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
    DEPENDS ${device_source_dir}/app_device.c rustload-cc ${test_device}/device.toml
    COMMENT "Building the device's ARM fixture app_${name}_c.so")
endforeach()
add_custom_target(device_fixtures ALL DEPENDS ${test_device}/device.toml ${devices}/multiarch-device/device.toml
                                              ${devices}/armv7-device/device.toml ${device_dir}/bad/not-a-tarball
                                              ${hostile}/nodes-and-modes.tar
                                              ${device_dir}/app_sqlite3_c.so ${device_dir}/app_exit_c.so)
add_dependencies(device_fixtures try_old_devices)

set(rustload $<TARGET_FILE:rustload-tool>)
set(check_add ${device_source_dir}/check-device-add)
# rustload device add on the root, as a folder and as a tarball: the same summary of what it found.
set(device_summary
  --line "  glibc:      ${device_glibc} (the newest GLIBC_2.x its /lib/libc.so.6 defines)"
  --match "  libstdc\\+\\+:  GLIBCXX 3\\.4\\.[0-9]+ \\(/lib/libstdc\\+\\+\\.so\\.6\\)"
  --line "  layout:     flat (libraries in /lib /usr/lib)"
  --line "  loader:     /lib/ld-linux.so.3"
  --line "  C library:  ARMv5TE soft-float"
  --line "  shell:      /bin/busybox"
  --line "  hosts:      /usr/bin/true (dynamic: they take the launcher, and rustload run starts the first)"
  --match "  libraries:  [0-9]+: ld-linux\\.so\\.3 .* libc\\.so\\.6 .*libgcc_s\\.so\\.1 .*libsqlite3\\.so\\.0 .*libstdc\\+\\+\\.so\\.6 .*"
  --toml "glibc = '${device_glibc}'" --toml "layout = 'flat'" --toml "libdirs = [ '/lib', '/usr/lib' ]"
  --toml "loader = '/lib/ld-linux.so.3'" --toml "shell = '/bin/busybox'" --toml "hosts = [ '/usr/bin/true' ]"
  --toml "armv5te_libc = true" --toml "launcher_path = '/usr/lib/librustload.so'")
foreach(kind folder tarball)
  set(from ${device_dir}/fixture/root)
  if(kind STREQUAL tarball)
    set(from ${device_dir}/fixture/root.tar)
  endif()
  add_test(NAME device.add.from_${kind}
    COMMAND ${check_add} ${device_summary}
            --match "the device mine, from ${from}, in .*/mine"
            -- ${rustload} device add mine ${from})
endforeach()

# Laid out as multiarch: the loader an absolute link, resolved inside the device's root.
set(multiarch_dirs "/lib/arm-linux-gnueabi /usr/lib/arm-linux-gnueabi /lib /usr/lib")
add_test(NAME device.add.multiarch
  COMMAND ${check_add}
          --line "  layout:     multiarch (libraries in ${multiarch_dirs})"
          --line "  glibc:      ${device_glibc} (the newest GLIBC_2.x its /lib/arm-linux-gnueabi/libc.so.6 defines)"
          --line "  loader:     /lib/ld-linux.so.3"
          --toml "layout = 'multiarch'" --toml "launcher_path = '/usr/lib/arm-linux-gnueabi/librustload.so'"
          --toml "libdirs = [ '/lib/arm-linux-gnueabi', '/usr/lib/arm-linux-gnueabi', '/lib', '/usr/lib' ]"
          -- ${rustload} device add mine ${device_dir}/fixture/multiarch-root)

# A device whose C library is built for ARMv7 is read, and named as such.
add_test(NAME device.add.armv7_named
  COMMAND ${check_add}
          --line "  C library:  ARMv7 soft-float"
          --line "  note:       an ARMv7 (or newer) C library: the launcher and ARMv5TE builds run on this device, but rustload try's ARM926 cannot run its programs"
          --line "  glibc:      2.23 (the newest GLIBC_2.x its /lib/libc.so.6 defines)"
          --line "  hosts:      none: every program copied is static, and loads no libraries (rustload try --hosts dlopen still runs)"
          --toml "armv5te_libc = false" --toml "hosts = []" --toml "flavour = 'ARMv7 soft-float'"
          -- ${rustload} device add mine ${device_dir}/bad/armv7)

# The hostile devices and inputs, folder and tarball (those over SSH are in tests/ssh):
# what each must leave. Rows NAME|STATUS|LINE|SETTINGS AND ARGUMENTS (split at ';').
# A device that is made is also checked for its modes, owner, links and file types by
# check-device-add; one that is refused must leave nothing.
set(bad ${device_dir}/bad)
set(not_a_name "is not a device name: give one of letters, digits, '.', '_' and '-', starting with a letter or digit, at most 64 characters (rustload device list shows the devices)")
# A LINE that starts with '=' is a whole line; any other is an extended regular expression
# (with '.' for the ';' a CMake list would split at).
set(bad ${device_dir}/bad)
set(not_a_name "is not a device name: give one of letters, digits, '.', '_' and '-', starting with a letter or digit, at most 64 characters \\(rustload device list shows the devices\\)")
foreach(row
    # Device nodes, FIFOs: counted, never made; set-id, sticky and 0777 modes become u=rwX,go=rX.
    "nodes_and_modes|0|=  skipped:    3 device nodes, FIFOs or sockets (never made)|mine;${hostile}/nodes-and-modes.tar"
    # A name holding a newline cannot add a key: it is passed over, and counted.
    "newline_in_a_name|0|=  skipped:    2 files whose names hold spaces or control characters|mine;${hostile}/newline-name.tar"
    "escapes_from_the_device|0|  os-release: /etc/os-release .x1bc.x07.x1b.2Jcleared|mine;${hostile}/escapes.tar"
    "hard_link_inside|0|=  programs:   /bin/busybox /bin/sh /bin/ls /bin/cat /usr/bin/true /bin/echo /usr/bin/true2|mine;${hostile}/hard-link.tar"
    # Judged as tar -x would leave it: of a member given twice, the last.
    "last_libc_is_x86|2|=error: ${hostile}/last-libc-x86.tar: its /lib/libc.so.6 is built for x86-64, 64-bit, not 32-bit ARM: this is not the root of an ARM device|mine;${hostile}/last-libc-x86.tar"
    "later_os_release|0|=  os-release: /etc/os-release The later one|mine;${hostile}/later-os-release.tar"
    "link_over_a_folder|2|error: ${hostile}/link-over-folder.tar: its member /usr/lib/sub is a link where earlier members made a folder: a tarball of a device's root has none, and nothing is written through a link. nothing was written|mine;${hostile}/link-over-folder.tar"
    # A folder 2,000 levels deep is read (its time is measured by make bench).
    "deep_folder|0|=  loader:     /lib/ld-linux.so.3|mine;${hostile}/deep.tar"
    # A C library, loader or shell that is there but is no such thing: named for what it is.
    "libc_not_elf|2|error: ${hostile}/libc-not-elf.tar: its /lib/libc.so.6 is not an ELF file rustload can read: .*|mine;${hostile}/libc-not-elf.tar"
    "libc_link_loop|2|=error: ${hostile}/libc-loop.tar: its /lib/libc.so.6 is a link that loops (to ../lib/libc.so.6): it leads to no file|mine;${hostile}/libc-loop.tar"
    "libc_folder|2|=error: ${hostile}/libc-folder.tar: its /lib/libc.so.6 is a folder, not the C library|mine;${hostile}/libc-folder.tar"
    "libc_fifo|2|=error: ${hostile}/libc-fifo.tar: its /lib/libc.so.6 is a device node, a FIFO or a socket, not the C library|mine;${hostile}/libc-fifo.tar"
    "empty_loader|2|=error: ${hostile}/empty-loader.tar: its loader /lib/ld-linux.so.3 is not an ELF file (0 bytes): the device could start no program|mine;${hostile}/empty-loader.tar"
    "empty_busybox|2|=error: ${hostile}/empty-busybox.tar: no shell: its /bin/busybox is not an ELF program (0 bytes), and no other busybox or /bin/sh is one|mine;${hostile}/empty-busybox.tar"
    "c1_controls_in_names|0|=  skipped:    2 files whose names hold spaces or control characters|mine;${hostile}/c1-names.tar"
    # Limits: each given by its flag or its variable; past one, nothing is left.
    "max_file_flag|2|=error: ${hostile}/big-file.tar.gz: its member /usr/lib/libhuge.so.1 is 16777216 bytes, bigger than 12582912, the limit of one file (--max-file, RUSTLOAD_MAX_FILE): nothing was written|mine;${hostile}/big-file.tar.gz;--max-file;12M"
    "max_file_variable|2|=error: ${hostile}/big-file.tar.gz: its member /usr/lib/libhuge.so.1 is 16777216 bytes, bigger than 12582912, the limit of one file (--max-file, RUSTLOAD_MAX_FILE): nothing was written|RUSTLOAD_MAX_FILE=12M;${rustload};device;add;mine;${hostile}/big-file.tar.gz"
    "max_file_of_a_folder|2|error: ${device_dir}/fixture/root/[^ ]+ is [0-9]+ bytes, bigger than 1024, the limit of one file \\(--max-file, RUSTLOAD_MAX_FILE\\): nothing is kept|mine;${device_dir}/fixture/root;--max-file;1K"
    "max_unpacked|2|=error: ${device_dir}/fixture/root.tar: it unpacks to more than 1048576 bytes, the limit of a tarball's unpacked size (--max-unpacked, RUSTLOAD_MAX_UNPACKED): nothing was written|mine;${device_dir}/fixture/root.tar;--max-unpacked;1M"
    "max_unpacked_variable|2|=error: ${device_dir}/fixture/root.tar: it unpacks to more than 1048576 bytes, the limit of a tarball's unpacked size (--max-unpacked, RUSTLOAD_MAX_UNPACKED): nothing was written|RUSTLOAD_MAX_UNPACKED=1M;${rustload};device;add;mine;${device_dir}/fixture/root.tar"
    "bad_size|2|=error: --max-file 1T is not a size: give bytes, or a number with K, M or G (512M, 2G)|mine;${device_dir}/fixture/root.tar;--max-file;1T"
    # Members outside the root, and writes through a link.
    "dot_dot_member|2|error: ${hostile}/dot-dot.tar: its member \\.\\./escaped goes outside the root \\(\\.\\.\\): a tarball of a device's root has none. nothing was written|mine;${hostile}/dot-dot.tar"
    "absolute_member|2|error: ${hostile}/absolute.tar: its member /tmp/escaped is an absolute path: a tarball of a device's root has relative ones \\(tar -C ROOT -cf FILE \\.\\). nothing was written|mine;${hostile}/absolute.tar"
    "hard_link_out|2|error: ${hostile}/hard-link-out.tar: its member \\.\\./\\.\\./etc/passwd goes outside the root \\(\\.\\.\\): a tarball of a device's root has none. nothing was written|mine;${hostile}/hard-link-out.tar"
    "tarball_writing_out|2|error: ${bad}/escaping.tar: its member /lib/x lies beneath the link /lib: a tarball of a device's root has none, and nothing is written through a link. nothing was written|mine;${bad}/escaping.tar"
    "cut_tar_gz|2|error: ${hostile}/cut.tar.gz: the tarball is cut short or damaged: .*. nothing was written|mine;${hostile}/cut.tar.gz"
    "gzip_of_text|2|error: ${hostile}/text.gz: not a folder, nor a tarball \\(tar, \\.tar\\.gz, \\.tar\\.xz, \\.\\.\\.\\): .*|mine;${hostile}/text.gz"
    "not_a_tarball|2|=error: ${bad}/not-a-tarball: not a folder, nor a tarball (tar, .tar.gz, .tar.xz, ...): Unrecognized archive format|mine;${bad}/not-a-tarball"
    # Roots that are no device of ours.
    "no_libc|2|=error: ${bad}/no-libc: no libc.so.6 in /lib, /usr/lib or their arm-linux-gnueabi folders: not the root of a device with glibc|mine;${bad}/no-libc"
    "link_out_of_root|2|=error: ${bad}/escaping: its /lib/libc.so.6 is a link to /lib/x86_64-linux-gnu/libc.so.6, which is not in the root (a link is followed as the device follows it, inside the root)|mine;${bad}/escaping"
    "x86_root|2|=error: ${bad}/x86: its /lib/libc.so.6 is built for x86-64, 64-bit, not 32-bit ARM: this is not the root of an ARM device|mine;${bad}/x86"
    "hard_float|2|=error: ${bad}/armhf: a hard-float device: its /lib/libc.so.6 is armhf (ARMv7, hard-float), and the launcher and applications are built for soft-float (EABI 5) devices, which it cannot load|mine;${bad}/armhf"
    "missing_path|2|=error: ${bad}/nothing-here: no such folder or file|mine;${bad}/nothing-here"
    # One rule for a device's name.
    "name_with_slash|2|error: the device's name a/b ${not_a_name}|a/b;${device_dir}/fixture/root"
    "name_dot_dot|2|error: the device's name \\.\\. ${not_a_name}|..;${device_dir}/fixture/root"
    "name_hidden|2|error: the device's name \\.mine ${not_a_name}|.mine;${device_dir}/fixture/root"
    "name_underscore_first|2|error: the device's name _x ${not_a_name}|_x;${device_dir}/fixture/root"
    "name_with_tab|2|error: the device's name a.x09b ${not_a_name}|a\tb;${device_dir}/fixture/root")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_status)
  list(GET fields 2 message)
  list(SUBLIST fields 3 -1 arguments)
  list(GET arguments 0 first)
  if(first MATCHES "^RUSTLOAD_")
    set(command ${arguments})
  else()
    set(command ${rustload} device add ${arguments})
  endif()
  if(message MATCHES "^=")
    string(SUBSTRING "${message}" 1 -1 message)
    set(expect --line "${message}")
  else()
    set(expect --match "${message}")
  endif()
  add_test(NAME device.add.hostile.${case_name}
    COMMAND ${check_add} --status ${case_status} ${expect} -- ${command})
endforeach()
# Read in seconds once, not minutes: well within this.
set_tests_properties(device.add.hostile.deep_folder PROPERTIES TIMEOUT 120)
# Nothing was written through the tarball's link, nor beside the root.
add_test(NAME device.add.hostile.wrote_nothing_outside
  COMMAND sh -c "[ -z \"$(ls -A \"$0\")\" ] && [ ! -e \"$1\" ] || { ls -la \"$0\" \"$1\"; exit 1; }" ${bad}/outside ${hostile}/../escaped)
set_tests_properties(device.add.hostile.wrote_nothing_outside PROPERTIES
  DEPENDS "device.add.hostile.tarball_writing_out;device.add.hostile.dot_dot_member")
# The same hostile root as a folder: a FIFO (and, as root, device nodes) among its
# libraries, a set-user-ID shell and a program anyone may write.
add_test(NAME device.add.hostile.folder_nodes_and_modes
  COMMAND sh -c "set -e; work=$(mktemp -d); trap 'rm -rf \"$work\"' EXIT; cp -a \"$0\" \"$work/root\";
                 chmod 4755 \"$work/root/bin/busybox\"; chmod 0777 \"$work/root/usr/bin/true\"; mkfifo \"$work/root/lib/fifo\";
                 n=1; if [ \"$(id -u)\" = 0 ]; then mknod \"$work/root/lib/hwrng\" c 10 183; n=2; fi;
                 \"$1\" --status 0 --line \"  skipped:    $n device nodes, FIFOs or sockets (never made)\" --line '  programs:   /bin/busybox /bin/sh /bin/ls /bin/cat /usr/bin/true /bin/echo' --line '  hosts:      /usr/bin/true (dynamic: they take the launcher, and rustload run starts the first)' -- \"$2\" device add mine \"$work/root\""
          ${device_dir}/fixture/root ${check_add} ${rustload})
# A device removed while it is read: each reader sees the whole device or none.
add_test(NAME device.remove_while_read
  COMMAND ${device_source_dir}/check-remove-while-read ${rustload} ${device_dir}/fixture/root.tar ${device_dir}/app_exit_c.so)
# A killed add leaves its temporary folder, which the next one removes.
add_test(NAME device.add.leftovers_of_a_killed_add_removed
  COMMAND sh -c "set -e; home=$(mktemp -d); trap 'rm -rf \"$home\"' EXIT; mkdir -p \"$home/data/devices/.other.new.AbC123/root\";
                 RUSTLOAD_HOME=$home \"$0\" device add mine \"$1\" >/dev/null;
                 [ ! -e \"$home/data/devices/.other.new.AbC123\" ] && [ -d \"$home/data/devices/mine/root\" ]"
          ${rustload} ${device_dir}/fixture/root.tar)
# list, show and remove, by the one name rule.
add_test(NAME device.list_show_remove
  COMMAND sh -c "set -e; home=$(mktemp -d); trap 'rm -rf \"$home\"' EXIT; export RUSTLOAD_HOME=$home;
                 \"$0\" device add mine \"$1\" >/dev/null; \"$0\" device add other \"$2\" >/dev/null;
                 [ \"$(\"$0\" device list)\" = \"$(printf 'mine\\tglibc 2.23\\t%s\\nother\\tglibc 2.23\\t%s' \"$1\" \"$2\")\" ];
                 \"$0\" device show mine | grep -qx '  loader:     /lib/ld-linux.so.3';
                 \"$0\" device remove mine 2>/dev/null; [ \"$(\"$0\" device list | cut -f1)\" = other ];
                 ! \"$0\" device show mine 2>/dev/null; ! \"$0\" device remove _x 2>/dev/null"
          ${rustload} ${device_dir}/fixture/root.tar ${device_dir}/fixture/multiarch-root)

# rustload try on the devices rustload device add read, the checker first.
set(on_test_device --device ${test_device} CHECKED)
# A plain build, which needs glibc 2.34, is refused there in the loader's words, and the
# checker judging against the device says why first.
refused(libc\\.so\\.6 GLIBC_2\\.34)
set(found ". rustload-check found: it needs GLIBC_2\\.34 of libc\\.so\\.6, and the device's glibc is 2\\.23: .*")
try_case(device.plain_build_refused APP ${try_fixtures}/app_thread_plain.so OPTIONS ${on_test_device}
  VERDICT "${refusal} \\(the host went on\\)${found}" DLOPEN "${refusal} \\(the host went on, app_start returned 1\\)${found}"
  SHOWS "rustload try: 0 of 3 ways ran the application and the host went on" "  (rustload-check exit status 1)")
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
  OPTIONS --device ${devices}/multiarch-device CHECKED
  ${runs_everywhere} "  application stdout: [app] rust_load: the device's libsqlite3 is 3.22.0" "  (rustload-check exit status 0)")
# An application that ends the process in rust_load: its host never goes on, which the
# device's loader alone tells (it never hands control to the program).
try_case(device.exits_in_rust_load APP ${device_dir}/app_exit_c.so OPTIONS ${on_test_device} WAYS preload needed
  VERDICT "the host ended with exit status 3 before going on: rust_load \\(or the host\\) ended the process"
  SHOWS "  application stdout: [app] rust_load: ending the process with exit status 3")
try_case(device.calls_its_libsqlite3 APP ${device_dir}/app_sqlite3_c.so STATUS 0 OPTIONS ${on_test_device} ${runs_everywhere}
  "  application stdout: [app] rust_load: the device's libsqlite3 is 3.22.0")

# rustload build --device on a crate that links the device's own libsqlite3 (the device
# read by rustload device add): it needs nothing newer than the device's glibc, the checker
# passes it, and it starts three ways there, where the device's libsqlite3 answers.
if(NOT RUST_ARMEL_SKIP_REASON)
  add_test(NAME device.make_app_sqlite3
    COMMAND sh -c "device=$1; crate=$2; target=$3; shift 3;
                   lib=$(\"$0\" build --device \"$device\" --manifest-path \"$crate/Cargo.toml\" --target-dir \"$target\") &&
                   ${PROJECT_SOURCE_DIR}/tests/check-glibc-floor \"$lib\" ${device_glibc} && exec \"$@\" \"$lib\""
            $<TARGET_FILE:rustload-tool> ${test_device} ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3
            ${device_dir}/sqlite3-for-the-device
            ${CMAKE_CURRENT_SOURCE_DIR}/check-try --status 0
            --line "  application stdout: [rust sqlite3] the device's libsqlite3 is 3.22.0 (3022000)"
            --line "  (rustload-check exit status 0)"
            --line "--- preload: the device's /usr/bin/true with the launcher preloaded"
            --line "rustload try: 3 of 3 ways ran the application and the host went on"
            -- ${rustload_try} ${try_launcher} --device ${test_device})
  set_tests_properties(device.make_app_sqlite3 PROPERTIES TIMEOUT 300
    ENVIRONMENT RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
  # Without the device, -lsqlite3 finds nothing: the toolchain has no libsqlite3. rustload
  # build says, in one line, what provides it: the device's own, or Debian's armel package.
  add_test(NAME device.make_app_sqlite3_needs_the_device
    COMMAND ${PROJECT_SOURCE_DIR}/checker/tests/run-check --status 1
            --contains "cannot find -lsqlite3"
            --contains "note: the linker found no libsqlite3.so for -lsqlite3: the device's own library: `rustload device add NAME FROM`, then `rustload build --device NAME`; or for linking, Debian's armel package libsqlite3-dev ships libsqlite3.so"
            -- ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home $<TARGET_FILE:rustload-tool> build
               --manifest-path ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-sqlite3/Cargo.toml
               --target-dir ${CMAKE_CURRENT_BINARY_DIR}/sqlite3-without-device)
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
  ".*app_thread_plain.so: error: it needs GLIBC_2.34 of libc.so.6, and the device's glibc is 2.23: .*; fix: link it for the device's glibc: rustload-cc --glibc 2.23 \\(for Rust: rustload build --device ${test_device} in the crate\\), or use a device with glibc 2.34 or later"
  --device ${test_device} ${try_fixtures}/app_thread_plain.so)
device_check(refuses_a_folder_that_is_no_device 2
  "rustload-check: ${device_dir}/fixture/root is not a device folder: it has no device.toml \\(rustload device add NAME FROM makes one\\)"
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
# (rustload build's refusals of the same are in tests/rustload-inputs.cmake.)
foreach(row "try_no_device@@error: there is no device nonesuch (rustload device list shows them): read it with rustload device add nonesuch FOLDER|TARBALL|ssh://[user@]host[:port]@@${rustload_try};--device;nonesuch;${try_fixtures}/app_sound.so"
            "try_armv7_device@@error: the device armv7-device's C library is built for ARMv7 soft-float, which the emulated ARM926 (ARMv5TE) cannot run: rustload try cannot start its programs@@${rustload_try};--device;${devices}/armv7-device;--hosts;dlopen;${try_fixtures}/app_sound.so"
            "try_not_a_device_folder@@error: ${device_dir}/fixture/root is not a device folder: it has no device.toml (rustload device add NAME FROM makes one)@@${rustload_try};--device;${device_dir}/fixture/root;${try_fixtures}/app_sound.so")
  string(REPLACE "@@" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 message)
  list(SUBLIST fields 2 -1 command)
  add_test(NAME device.refuses_${name}
    COMMAND sh -c "out=$(\"$@\" 2>&1); s=$?; printf '%s\\n' \"$out\"; [ $s = 2 ] && printf '%s\\n' \"$out\" | grep -qxF -- \"$0\""
            "${message}" ${command})
endforeach()

# A record that gives a key twice (say, a second glibc added by hand or by a value that
# broke out of its line) is refused, never read as one of its two values: by rustload try
# and by rustload-check alike.
add_test(NAME device.record_with_a_key_twice_refused
  COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\" && ln -s \"$1/root\" \"$0/root\" &&
                 { cat \"$1/device.toml\"; echo \"glibc = '2.36'\"; } >\"$0/device.toml\" &&
                 out=$(\"$2\" try --device \"$0\" \"$4\" 2>&1); s=$?; echo \"$out\"; [ $s = 2 ] &&
                 echo \"$out\" | grep -q \"device.toml cannot be read: .*line\" &&
                 out=$(\"$3\" --device \"$0\" \"$4\" 2>&1); s=$?; echo \"$out\"; [ $s = 2 ] &&
                 echo \"$out\" | grep -q \"device.toml cannot be read: \""
          ${device_dir}/key-twice ${test_device} $<TARGET_FILE:rustload-tool> $<TARGET_FILE:rustload-check>
          ${try_fixtures}/app_sound.so)
