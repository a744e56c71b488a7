# The Rust sample application (examples/rust-app) built for the device,
# armv5te-unknown-linux-gnueabi, with each of the two Rust toolchains, through
# scripts/device-cargo:
#   current  Debian 12's rustc-web, unpacked, with its armv5te standard library built from
#            source
#   1.63     Debian's own /usr/bin/rustc and cargo, with Debian's armel standard library
#            unpacked
# both made by `rustload setup` (make deps runs it) in the repository's own RUSTLOAD_HOME,
# build/rustload-home, which every build and test of the checkout shares.
# Whatever rustc or cargo comes first on PATH is not used here.
#
# In every preset, where the current toolchain is there:
#   target rust_app_armel             RUST_APP_ARMEL: its librustapp.so
#   target rust_app_armel_panicking   RUST_APP_ARMEL_PANICKING: the variant whose entry panics
#   target rust_app_armel_service     RUST_APP_ARMEL_SERVICE: the variant with a service thread
#   target rust_app_armel_without_kit RUST_APP_ARMEL_WITHOUT_KIT: the sample behind a bare
#                                     entry, without the kit, for make bench
#   target rust_app_armel_needs       prints what the built file needs of the device
#   target rust_app_armel_small       RUST_APP_ARMEL_SMALL: the sample built for size (current Rust only)
#   target rust_app_armel_panicking_small  RUST_APP_ARMEL_PANICKING_SMALL: its panicking variant
# and where it is not, RUST_APP_ARMEL is empty and RUST_ARMEL_SKIP_REASON says why, in one
# line. The same with the suffix _163 (rust_app_armel_163, RUST_APP_ARMEL_SERVICE_163,
# RUST_ARMEL_SKIP_REASON_163, ...) for rustc 1.63.
# They are linked by rustload-cc (DEVICE_CC) for glibc DEVICE_GLIBC, with RUST_DEVICE_LINK_ARGS
# (a list) too.
# Also rust_app_cdylib(), which builds the sample, or another crate, with a given cargo or
# with device-cargo.

set(RUSTLOAD_REPO_HOME ${PROJECT_SOURCE_DIR}/build/rustload-home)
set(rust_toolchains ${RUSTLOAD_REPO_HOME}/cache/toolchains)
# Debian's rustc 1.63 with its armel standard library, and the current Rust with its
# armv5te one, as rustload setup makes them (each folder has its toolchain.json).
set(RUST_ARMEL_DIR ${rust_toolchains}/1.63)
set(RUST_CURRENT_DIR ${rust_toolchains}/current)
set(device_cargo ${PROJECT_SOURCE_DIR}/scripts/device-cargo)
set(rust_app_dir ${PROJECT_SOURCE_DIR}/examples/rust-app)

include(${CMAKE_CURRENT_LIST_DIR}/rust-armel-check.cmake)  # the checks, RUST_DEVICE_LINKER, RUST_DEVICE_LINK_ARGS
# Device builds link with rustload-cc, for the glibc of cmake/device-linker.cmake.
set(rust_device_linker ${DEVICE_CC})
set(rust_device_link_args --glibc=${DEVICE_GLIBC} ${RUST_DEVICE_LINK_ARGS})

# rust_app_cdylib(TARGET t OUTPUT_VARIABLE v {CARGO cargo | RUST current|1.63}
#                 [CRATE dir] [LIBRARY name] [FEATURES f] [PROFILE small] [ENV VAR=VALUE...] [DEPENDS files...]
#                 [WITHOUT_NODELETE])
# Builds the crate in dir (default examples/rust-app, whose library is rustapp; release,
# offline, with its lock file as it is) into a folder of its own under rust-app/, as
# target t in the default build; v is set to the library's path. With RUST, through
# scripts/device-cargo for the device with that toolchain (from build/rustload-home), RUST_DEVICE_LINKER and
# RUST_DEVICE_LINK_ARGS (PROFILE small: device-cargo --profile small, for size); with CARGO,
# with that cargo for the host. Linked with -z nodelete, as make app links, unless
# WITHOUT_NODELETE.
function(rust_app_cdylib)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WITHOUT_NODELETE" "TARGET;OUTPUT_VARIABLE;CARGO;RUST;CRATE;LIBRARY;FEATURES;PROFILE" "ENV;DEPENDS")
  set(nodelete_link_args "")
  if(NOT arg_WITHOUT_NODELETE)
    set(nodelete_link_args -Wl,-z,nodelete)
  endif()
  if(NOT arg_CRATE)
    set(arg_CRATE ${rust_app_dir})
    set(arg_LIBRARY rustapp)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_CRATE}/src/*.rs)
  list(APPEND sources ${arg_CRATE}/Cargo.toml)
  # The kit (kit/), which the sample and the tests' crates use.
  file(GLOB kit_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kit/src/*.rs)
  list(APPEND sources ${kit_sources} ${PROJECT_SOURCE_DIR}/kit/Cargo.toml)
  foreach(file Cargo.lock build.rs)
    if(EXISTS ${arg_CRATE}/${file})
      list(APPEND sources ${arg_CRATE}/${file})
    endif()
  endforeach()
  set(target_dir ${CMAKE_BINARY_DIR}/rust-app/${arg_TARGET})
  set(options --release --offline --quiet --manifest-path ${arg_CRATE}/Cargo.toml)
  if(EXISTS ${arg_CRATE}/Cargo.lock)
    list(APPEND options --locked)
  endif()
  if(arg_FEATURES)
    list(APPEND options --features ${arg_FEATURES})
  endif()
  if(arg_RUST)
    set(library ${target_dir}/armv5te-unknown-linux-gnueabi/release/lib${arg_LIBRARY}.so)
    if(arg_RUST STREQUAL 1.63)
      set(toolchain_dir ${RUST_ARMEL_DIR})
    elseif(arg_PROFILE)
      set(toolchain_dir ${rust_toolchains}/current-small)
    else()
      set(toolchain_dir ${RUST_CURRENT_DIR})
    endif()
    set(command ${device_cargo} --rust ${arg_RUST} --linker ${rust_device_linker})
    if(arg_PROFILE)
      list(APPEND command --profile ${arg_PROFILE})
    endif()
    foreach(link_arg IN LISTS rust_device_link_args nodelete_link_args)
      list(APPEND command --link-arg ${link_arg})
    endforeach()
    list(APPEND command --target-dir ${target_dir} -- build ${options})
    # The toolchain as rustload setup last made it: a new one (another version, target
    # file or standard library) is another folder, with a newer toolchain.json.
    # (The one for size is made on first use, by device-cargo, where make deps has not.)
    list(APPEND arg_DEPENDS ${device_cargo} ${DEVICE_CC_TARGET})
    if(EXISTS ${toolchain_dir}/toolchain.json)
      list(APPEND arg_DEPENDS ${toolchain_dir}/toolchain.json)
    endif()
    set(with "Rust ${arg_RUST}")
  else()
    set(library ${target_dir}/release/lib${arg_LIBRARY}.so)
    # Compiler flags, wrappers and targets from the caller's environment would change what is built.
    set(rustflags "")
    if(nodelete_link_args)
      set(rustflags RUSTFLAGS=-Clink-arg=${nodelete_link_args})
    endif()
    # Crates from Debian's librust-*-dev packages, as on the device route, through a cargo
    # home of the build's own.
    set(host_cargo_home ${CMAKE_BINARY_DIR}/rust-app/cargo-home)
    file(WRITE ${host_cargo_home}/config.toml
         "[source.crates-io]\nreplace-with = \"debian\"\n[source.debian]\ndirectory = \"/usr/share/cargo/registry\"\n")
    list(APPEND rustflags CARGO_HOME=${host_cargo_home})
    set(command ${CMAKE_COMMAND} -E env --unset=RUSTFLAGS --unset=CARGO_ENCODED_RUSTFLAGS --unset=RUSTC_WRAPPER
                --unset=CARGO_BUILD_TARGET --unset=RUSTC --unset=TMPDIR ${rustflags} ${arg_ENV} ${arg_CARGO} build ${options} --target-dir ${target_dir})
    set(with ${arg_CARGO})
  endif()
  add_custom_command(OUTPUT ${library}
    COMMAND ${command}
    COMMAND ${CMAKE_COMMAND} -E touch ${library}  # cargo leaves an up-to-date library as it was
    DEPENDS ${sources} ${arg_DEPENDS}
    COMMENT "Building ${arg_CRATE} (${arg_TARGET}) with ${with}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ALL DEPENDS ${library})
  set(${arg_OUTPUT_VARIABLE} ${library} PARENT_SCOPE)
endfunction()

# The sample and its variants with each toolchain.
check_rust_current_toolchain()
check_rust_armel_toolchain()
set(RUST_ARMEL_SKIP_REASON_163 "${RUST_ARMEL_SKIP_REASON}")
set(RUST_ARMEL_SKIP_REASON "${RUST_CURRENT_SKIP_REASON}")
foreach(dir ${RUST_ARMEL_DIR} ${RUST_CURRENT_DIR})
  if(EXISTS ${dir}/toolchain.json)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/toolchain.json)
  endif()
endforeach()
foreach(rust current 1.63)
  if(rust STREQUAL current)
    set(suffix "")
  else()
    set(suffix _163)
  endif()
  set(RUST_APP_ARMEL${suffix} "")
  set(RUST_APP_ARMEL_PANICKING${suffix} "")
  set(RUST_APP_ARMEL_SERVICE${suffix} "")
  set(RUST_APP_ARMEL_WITHOUT_KIT${suffix} "")
  if(RUST_ARMEL_SKIP_REASON${suffix})
    message(STATUS "Rust application for the device, Rust ${rust}: not built: ${RUST_ARMEL_SKIP_REASON${suffix}}")
    continue()
  endif()
  rust_app_cdylib(TARGET rust_app_armel${suffix} OUTPUT_VARIABLE RUST_APP_ARMEL${suffix} RUST ${rust})
  rust_app_cdylib(TARGET rust_app_armel_panicking${suffix} OUTPUT_VARIABLE RUST_APP_ARMEL_PANICKING${suffix}
                  RUST ${rust} FEATURES panicking)
  rust_app_cdylib(TARGET rust_app_armel_service${suffix} OUTPUT_VARIABLE RUST_APP_ARMEL_SERVICE${suffix}
                  RUST ${rust} FEATURES service)
  # The same sample behind a bare entry, for make bench: what the kit costs.
  rust_app_cdylib(TARGET rust_app_armel_without_kit${suffix} OUTPUT_VARIABLE RUST_APP_ARMEL_WITHOUT_KIT${suffix}
                  RUST ${rust} FEATURES without-kit)
  add_custom_target(rust_app_armel_needs${suffix}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/rust-app-needs ${RUST_APP_ARMEL${suffix}}
    DEPENDS rust_app_armel${suffix} VERBATIM)
  message(STATUS "Rust application for the device, Rust ${rust}: ${RUST_APP_ARMEL${suffix}}")
endforeach()
# Built for size, with the standard library for size (built on first use).
set(RUST_APP_ARMEL_SMALL "")
set(RUST_APP_ARMEL_PANICKING_SMALL "")
if(NOT RUST_ARMEL_SKIP_REASON)
  rust_app_cdylib(TARGET rust_app_armel_small OUTPUT_VARIABLE RUST_APP_ARMEL_SMALL RUST current PROFILE small)
  rust_app_cdylib(TARGET rust_app_armel_panicking_small OUTPUT_VARIABLE RUST_APP_ARMEL_PANICKING_SMALL
                  RUST current PROFILE small FEATURES panicking)
endif()
