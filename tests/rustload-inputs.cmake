# The mistakes users make with rustload new, build, test and check, each refused before
# anything is built, with one line that names the fix; and --help, answered. Each case:
# the command, its exit status, the words its output must hold and must not. The crates
# here are small ones written at configure time, each showing one mistake in its manifest.
set(rustload_env ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home)
set(rustload ${rustload_env} $<TARGET_FILE:rustload-tool>)
set(input_crates ${CMAKE_CURRENT_BINARY_DIR}/rustload-inputs)
set(good_crate ${PROJECT_SOURCE_DIR}/tests/rust-crates/with-libc/Cargo.toml)
# rustload_crate(NAME METADATA): a crate whose Cargo.toml ends with METADATA.
function(rustload_crate name metadata)
  file(WRITE ${input_crates}/${name}/Cargo.toml
       "[package]\nname = \"${name}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[lib]\ncrate-type = [\"cdylib\"]\n\n${metadata}\n")
  file(WRITE ${input_crates}/${name}/src/lib.rs "")
endfunction()
rustload_crate(glibc_too_old "[package.metadata.rustload]\nglibc = \"2.3\"")
rustload_crate(glibc_number "[package.metadata.rustload]\nglibc = 2.23")
rustload_crate(nodelete_word "[package.metadata.rustload]\nnodelete = \"no\"")
rustload_crate(metadata_value "[package.metadata]\nrustload = \"small\"")
rustload_crate(device_and_glibc "[package.metadata.rustload]\nglibc = \"2.17\"\ndevice = \"lab\"")
file(WRITE ${input_crates}/workspace/Cargo.toml "[workspace]\nmembers = [\"one\", \"two\"]\nresolver = \"2\"\n")
foreach(member one two)
  file(WRITE ${input_crates}/workspace/${member}/Cargo.toml "[package]\nname = \"${member}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n")
  file(WRITE ${input_crates}/workspace/${member}/src/lib.rs "")
endforeach()
file(WRITE ${input_crates}/not-empty/notes "")
file(WRITE ${input_crates}/a-file "")

set(compiled "Compiling" "Finished")  # what would show that cargo went on
set(the_range "from --glibc 2.4 to --glibc 2.")
foreach(sub new build test check)
  input_case(rustload.${sub}.help STATUS 0 COMMAND ${rustload} ${sub} --help CONTAINS "Usage:" LACKS "error:")
endforeach()

# The device's glibc and toolchain, by the one rule for each, however given: a flag, a
# RUSTLOAD_* variable, the crate's [package.metadata.rustload].
input_case(rustload.build.glibc_older STATUS 2 COMMAND ${rustload} build --manifest-path ${good_crate} --glibc 2.3
  CONTAINS "error: --glibc 2.3 is older than 2.4, the first glibc of ARM EABI" "${the_range}" LACKS ${compiled})
input_case(rustload.build.glibc_newer STATUS 2 COMMAND ${rustload} build --manifest-path ${good_crate} --glibc 2.40
  CONTAINS "error: --glibc 2.40 is newer than 2." "the newest glibc the toolchain links for" LACKS ${compiled})
input_case(rustload.test.glibc_word STATUS 2 COMMAND ${rustload} test --manifest-path ${good_crate} --glibc banana
  CONTAINS "error: --glibc banana is not a glibc version" "such as --glibc 2.23" LACKS ${compiled} "Testing")
input_case(rustload.build.glibc_variable STATUS 2
  COMMAND ${rustload_env} RUSTLOAD_GLIBC=2.3 $<TARGET_FILE:rustload-tool> build --manifest-path ${good_crate}
  CONTAINS "error: RUSTLOAD_GLIBC=2.3 is older than 2.4" "from RUSTLOAD_GLIBC=2.4" LACKS ${compiled})
input_case(rustload.build.glibc_metadata STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/glibc_too_old/Cargo.toml
  CONTAINS "[package.metadata.rustload] glibc = 2.3 is older than 2.4" "from [package.metadata.rustload] glibc = 2.4 to" LACKS ${compiled})
input_case(rustload.build.glibc_flag_over_metadata STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/glibc_too_old/Cargo.toml --glibc 2.2
  CONTAINS "error: --glibc 2.2 is older than 2.4" LACKS "metadata" ${compiled})
input_case(rustload.build.glibc_not_text STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/glibc_number/Cargo.toml
  CONTAINS "[package.metadata.rustload] glibc is 2.23, not a string: write glibc = \"...\"" LACKS ${compiled})
input_case(rustload.build.nodelete_not_boolean STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/nodelete_word/Cargo.toml
  CONTAINS "[package.metadata.rustload] nodelete is \"no\": write nodelete = true or nodelete = false" LACKS ${compiled})
input_case(rustload.build.metadata_not_table STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/metadata_value/Cargo.toml
  CONTAINS "package.metadata.rustload is not a table: write it as [package.metadata.rustload]" LACKS ${compiled})
input_case(rustload.build.device_and_glibc_in_metadata STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/device_and_glibc/Cargo.toml
  CONTAINS "both say what the device is: give one of them" LACKS ${compiled})
input_case(rustload.build.rust_unknown STATUS 2 COMMAND ${rustload} build --manifest-path ${good_crate} --rust 1.70
  CONTAINS "error: --rust is '1.70': it is current (Debian 12's rustc-web) or 1.63 (Debian's rustc)" LACKS ${compiled})
input_case(rustload.build.rust_variable STATUS 2
  COMMAND ${rustload_env} RUSTLOAD_RUST=nightly $<TARGET_FILE:rustload-tool> build --manifest-path ${good_crate}
  CONTAINS "error: RUSTLOAD_RUST is 'nightly': it is current" LACKS ${compiled})
input_case(rustload.build.small_with_1.63 STATUS 2
  COMMAND ${rustload} build --manifest-path ${good_crate} --rust 1.63 --profile small
  CONTAINS "error: --profile small needs the current Rust: 1.63 cannot rebuild its standard library for size" LACKS ${compiled})
input_case(rustload.build.small_with_1.63_by_variables STATUS 2
  COMMAND ${rustload_env} RUSTLOAD_PROFILE=small RUSTLOAD_RUST=1.63 $<TARGET_FILE:rustload-tool> build --manifest-path ${good_crate}
  CONTAINS "error: RUSTLOAD_PROFILE=small needs the current Rust" LACKS ${compiled})
input_case(rustload.build.glibc_and_device STATUS 2
  COMMAND ${rustload} build --manifest-path ${good_crate} --glibc 2.23 --device lab
  CONTAINS "error: give --glibc or --device, not both: the device's glibc is its own" LACKS ${compiled})
input_case(rustload.build.no_such_device STATUS 2 COMMAND ${rustload} build --manifest-path ${good_crate} --device nosuch
  CONTAINS "there is no device nosuch (rustload device list shows them): read it with rustload device add nosuch" LACKS ${compiled})
input_case(rustload.test.bad_device_name STATUS 2 COMMAND ${rustload} test --manifest-path ${good_crate} --device _lab
  CONTAINS "the device _lab is not a device name" LACKS ${compiled})
input_case(rustload.build.vendored_missing STATUS 2
  COMMAND ${rustload} build --manifest-path ${good_crate} --vendored ${input_crates}/no-such-folder
  CONTAINS "error: --vendored ${input_crates}/no-such-folder: no such folder: give a folder made by cargo vendor" LACKS ${compiled})

# The crate: found upward from the working folder, or given.
input_case(rustload.build.not_in_a_crate STATUS 2 COMMAND sh -c "cd / && exec \"$@\" build" sh ${rustload}
  CONTAINS "error: / is not in a crate: no Cargo.toml here or above" "--manifest-path PATH/Cargo.toml" LACKS ${compiled})
input_case(rustload.build.manifest_missing STATUS 2 COMMAND ${rustload} build --manifest-path ${input_crates}/none/Cargo.toml
  CONTAINS "error: --manifest-path ${input_crates}/none/Cargo.toml: no such file: give the crate's Cargo.toml")
input_case(rustload.build.manifest_not_cargo_toml STATUS 2 COMMAND ${rustload} build --manifest-path ${input_crates}/a-file
  CONTAINS "is not a Cargo.toml: give the crate's Cargo.toml")
input_case(rustload.build.workspace_without_package STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/workspace/Cargo.toml
  CONTAINS "is a workspace of 2 packages: give one with -p NAME (one, two)" LACKS ${compiled})
input_case(rustload.build.package_not_in_workspace STATUS 2
  COMMAND ${rustload} build --manifest-path ${input_crates}/workspace/Cargo.toml -p three
  CONTAINS "-p three: no such package in the workspace; its packages: one, two" LACKS ${compiled})
input_case(rustload.build.unknown_option STATUS 2 COMMAND ${rustload} build --manifest-path ${good_crate} --colour never
  CONTAINS "--colour" "rustload help build says what it takes" LACKS ${compiled})

# rustload new: a folder that is new or empty, whose name can name a crate; nothing written otherwise.
input_case(rustload.new.not_empty STATUS 2 COMMAND ${rustload} new ${input_crates}/not-empty
  CONTAINS "error: ${input_crates}/not-empty exists and is not empty: give a new folder, or an empty one")
input_case(rustload.new.a_file STATUS 2 COMMAND ${rustload} new ${input_crates}/a-file
  CONTAINS "error: ${input_crates}/a-file exists and is not a folder")
input_case(rustload.new.bad_name STATUS 2 COMMAND ${rustload} new "${input_crates}/1st app"
  CONTAINS "error: '1st app' cannot name a crate: give a folder whose name starts with a letter and has only letters, digits, - and _")
input_case(rustload.new.no_folder STATUS 2 COMMAND ${rustload} new CONTAINS "rustload new needs DIR")
# A folder that cannot be made: the cause in one line, not the library's exception.
string(REPEAT "a" 300 long_name)
input_case(rustload.new.name_too_long STATUS 2 COMMAND ${rustload} new ${input_crates}/${long_name}
  CONTAINS "error: cannot make the crate ${input_crates}/${long_name}: File name too long" LACKS "filesystem error")
input_case(rustload.new.under_proc STATUS 2 COMMAND ${rustload} new /proc/rustload-crate
  CONTAINS "error: cannot make the crate /proc/rustload-crate: No such file or directory" LACKS "filesystem error")
# Refused, it makes nothing: not even the per-user cache.
add_test(NAME inputs.rustload.new.refused_makes_no_cache
  COMMAND sh -c "home=$(mktemp -d)/home; trap 'rm -rf \"\${home%/home}\"' EXIT;
                 RUSTLOAD_HOME=$home \"$0\" new /proc/rustload-crate 2>/dev/null; [ $? = 2 ] && [ ! -e \"$home\" ]"
          $<TARGET_FILE:rustload-tool>)

# rustload check: a library that is not there.
input_case(rustload.check.no_such_file STATUS 2 COMMAND ${rustload} check ${input_crates}/no-such.so
  CONTAINS "error: ${input_crates}/no-such.so: no such file: give the application library")
input_case(rustload.check.a_folder STATUS 2 COMMAND ${rustload} check ${input_crates}/not-empty
  CONTAINS "error: ${input_crates}/not-empty is a folder: give the application library, a file")
input_case(rustload.check.a_device STATUS 2 COMMAND ${rustload} check /dev/zero
  CONTAINS "error: /dev/zero is a device, a FIFO or a socket, not a file: give the application library")

# rustload check with no library: the crate's, built first, and the checker's verdict and
# exit status passed on; a library given is checked as it is.
if(RUST_CURRENT_SKIP_REASON)
  skipped_test(inputs.rustload.check.the_crates_library "${RUST_CURRENT_SKIP_REASON}")
else()
  input_case(rustload.check.the_crates_library STATUS 0
    COMMAND ${rustload} check --manifest-path ${good_crate} --target-dir ${CMAKE_CURRENT_BINARY_DIR}/rustload-check-target
    CONTAINS "Building libc_app for glibc 2.23" "libc_app.so: will load and start on the device" LACKS "error:")
endif()
input_case(rustload.check.a_library_that_will_not_start STATUS 1
  COMMAND ${rustload} check --glibc 2.23 ${CMAKE_BINARY_DIR}/tests/try/fixtures/app_no_entry.so
  CONTAINS "app_no_entry.so: error:" LACKS "Building")

# Asked as cargo is asked: a mistyped command is named with the one meant, a word that is
# near none is not, help names only commands that exist, an option given twice and a
# command without its device are said in our words, not CLI11's.
input_case(rustload.mistyped_command STATUS 2 COMMAND ${rustload} biuld
  CONTAINS "error: no such command `biuld` (did you mean `build`?): rustload --help lists the commands")
input_case(rustload.mistyped_subcommand STATUS 2 COMMAND ${rustload} device lsit
  CONTAINS "error: no such command `device lsit` (did you mean `device list`?)")
input_case(rustload.unknown_command STATUS 2 COMMAND ${rustload} frobnicate
  CONTAINS "error: no such command `frobnicate`: rustload --help lists the commands" LACKS "did you mean")
input_case(rustload.help.unknown_command STATUS 2 COMMAND ${rustload} help biuld CONTAINS "(did you mean `build`?)")
input_case(rustload.help.command STATUS 0 COMMAND ${rustload} help device add
  CONTAINS "Usage: rustload device add [OPTIONS] NAME FROM" "--max-fetch")
input_case(rustload.version_short STATUS 0 COMMAND ${rustload} -V CONTAINS "rustload ${PROJECT_VERSION}")
input_case(rustload.option_twice STATUS 2 COMMAND ${rustload} try --hosts preload --hosts needed ${input_crates}/a-file
  CONTAINS "error: --hosts takes one value and was given 2: give it once" LACKS "At Most" "required but received")
foreach(sub run deploy)
  input_case(rustload.${sub}.no_device_named STATUS 2 COMMAND ${rustload} ${sub} ${input_crates}/a-file
    CONTAINS "(rustload device list names those read; rustload emulator start starts an emulated one, --device emulator)")
endforeach()
input_case(rustload.extra_argument STATUS 2 COMMAND ${rustload} setup extra
  CONTAINS "error: rustload setup does not take `extra`: rustload help setup says what it takes" LACKS "not expected")

# Every command refuses what build refuses, with the same line and exit status 2, however
# the value is given: each row is a bad setting (how it is given, then the line the refusal
# holds), each column a command that takes it, the library or core given where one is
# needed. None of them gives a verdict or starts anything.
set(lib ${CMAKE_BINARY_DIR}/tests/try/fixtures/app_sound.so)
# Device folders as rustload device add writes them, one mistake each: a record whose glibc
# no device has, and a device read over SSH whose copy of the root is not there.
set(bad_devices ${input_crates}/devices)
file(WRITE ${bad_devices}/bad-glibc/device.toml
     "name = 'bad-glibc'\nsource = '/somewhere'\nglibc = '9.99'\nlibdirs = ['/lib']\nlauncher_path = '/lib/librustload.so'\n")
file(MAKE_DIRECTORY ${bad_devices}/bad-glibc/root/lib)
file(WRITE ${bad_devices}/glibc-word/device.toml "name = 'glibc-word'\nsource = '/somewhere'\nglibc = '2.x'\n")
file(MAKE_DIRECTORY ${bad_devices}/glibc-word/root/lib)
file(WRITE ${bad_devices}/no-root/device.toml
     "name = 'no-root'\nsource = 'ssh://root@127.0.0.1:9'\nglibc = '2.23'\nlibdirs = ['/lib']\n"
     "launcher_path = '/lib/librustload.so'\nssh_url = 'ssh://root@127.0.0.1:9'\n")
set(glibc_flag_commands
    "build|build,--manifest-path,${good_crate}"
    "test|test,--manifest-path,${good_crate}"
    "check|check,${lib}"
    "try|try,${lib}"
    "debug|debug,${lib},${lib}")
set(every_command ${glibc_flag_commands}
    "deploy|deploy,${lib},--device,${bad_devices}/no-root"
    "run|run,--device,${bad_devices}/no-root"
    "symbolize|symbolize,--library,${lib},--device,${bad_devices}/no-root")
set(bad_settings
    "glibc_newer|--glibc,2.99|--glibc 2.99 is newer than 2."
    "glibc_word|--glibc,banana|--glibc banana is not a glibc version"
    "glibc_major|--glibc,3.0|--glibc 3.0 is not a glibc version"
    "glibc_three_parts|--glibc,2.23.1|--glibc 2.23.1 is not a glibc version")
foreach(setting ${bad_settings})
  string(REPLACE "|" ";" fields "${setting}")
  list(GET fields 0 case)
  list(GET fields 1 given)
  string(REPLACE "," ";" given "${given}")
  list(GET fields 2 line)
  foreach(command ${glibc_flag_commands})
    string(REPLACE "|" ";" parts "${command}")
    list(GET parts 0 sub)
    list(GET parts 1 words)
    string(REPLACE "," ";" words "${words}")
    input_case(rustload.${sub}.refuses.${case} STATUS 2 COMMAND ${rustload} ${words} ${given}
      CONTAINS "error: ${line}" LACKS "usage:" "will load" "will not start" "verdict" ${compiled})
  endforeach()
endforeach()
# Given by a variable, and by the record of a device: every command, flags or none.
foreach(command ${every_command})
  string(REPLACE "|" ";" parts "${command}")
  list(GET parts 0 sub)
  list(GET parts 1 words)
  string(REPLACE "," ";" words "${words}")
  input_case(rustload.${sub}.refuses.glibc_variable STATUS 2
    COMMAND ${rustload_env} RUSTLOAD_GLIBC=2.3 $<TARGET_FILE:rustload-tool> ${words}
    CONTAINS "error: RUSTLOAD_GLIBC=2.3 is older than 2.4" LACKS "will load" "will not start" "verdict" ${compiled})
  list(TRANSFORM words REPLACE "/no-root$" "/bad-glibc")
  if(NOT "--device" IN_LIST words)
    list(APPEND words --device ${bad_devices}/bad-glibc)
  endif()
  input_case(rustload.${sub}.refuses.glibc_in_record STATUS 2 COMMAND ${rustload} ${words}
    CONTAINS "bad-glibc/device.toml: glibc = \"9.99\" is not a glibc version" "rustload device add bad-glibc"
    LACKS "will load" "will not start" "verdict" ${compiled})
endforeach()
input_case(rustload.build.refuses.profile_unknown STATUS 2
  COMMAND ${rustload} build --manifest-path ${good_crate} --profile huge
  CONTAINS "error: --profile huge is no profile of the crate" LACKS ${compiled})
# What keeps the check from running is an error (exit 2), never a verdict: a device whose
# copy of its root is missing, for the checks of check and deploy (nothing is sent).
foreach(command "check|check,--device,${bad_devices}/no-root,${lib}" "deploy|deploy,${lib},--device,${bad_devices}/no-root")
  string(REPLACE "|" ";" parts "${command}")
  list(GET parts 0 sub)
  list(GET parts 1 words)
  string(REPLACE "," ";" words "${words}")
  input_case(rustload.${sub}.check_could_not_run STATUS 2 COMMAND ${rustload} ${words}
    CONTAINS "error: the device no-root's root ${bad_devices}/no-root/root is not there" LACKS "refused" "usage:" "will load")
endforeach()
# The checker and the tool read a record with the same code: a glibc that is no version is
# named, by both, in the same line (not "glibc unknown").
foreach(command "rustload|${rustload_env};$<TARGET_FILE:rustload-tool>;check" "checker|$<TARGET_FILE:rustload-check>")
  string(REPLACE "|" ";" parts "${command}")
  list(GET parts 0 name)
  list(SUBLIST parts 1 -1 words)
  input_case(${name}.record_glibc_not_a_version STATUS 2 COMMAND ${words} --device ${bad_devices}/glibc-word ${lib}
    CONTAINS "glibc-word/device.toml: glibc = \"2.x\" is not a glibc version (2.N): read the device again with rustload device add glibc-word /somewhere"
    LACKS "glibc unknown" "will load" "will not start")
endforeach()
