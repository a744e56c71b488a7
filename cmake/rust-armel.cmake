# The Rust sample application (examples/rust-app) built for the device,
# armv5te-unknown-linux-gnueabi, with each of the two Rust toolchains, by rustload build:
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
# They are linked by rustload-cc for glibc DEVICE_GLIBC.
# Also rust_app_cdylib(), which builds the sample, or another crate, with a given cargo or
# with rustload build.

set(RUSTLOAD_REPO_HOME ${PROJECT_SOURCE_DIR}/build/rustload-home)
set(rust_toolchains ${RUSTLOAD_REPO_HOME}/cache/toolchains)
# Debian's rustc 1.63 with its armel standard library, and the current Rust with its
# armv5te one, as rustload setup makes them (each folder has its toolchain.json).
set(RUST_ARMEL_DIR ${rust_toolchains}/1.63)
set(RUST_CURRENT_DIR ${rust_toolchains}/current)
set(rust_app_dir ${PROJECT_SOURCE_DIR}/examples/rust-app)

include(${CMAKE_CURRENT_LIST_DIR}/rust-armel-check.cmake)  # the checks, RUST_DEVICE_LINKER, RUST_DEVICE_LINK_ARGS
# The newest glibc the toolchain links for, which a plain build of the toolchain's needs.
file(STRINGS /usr/arm-linux-gnueabi/include/features.h toolchain_glibc_minor REGEX "^#define[ \t]+__GLIBC_MINOR__")
string(REGEX REPLACE ".*__GLIBC_MINOR__[ \t]+([0-9]+).*" "2.\\1" TOOLCHAIN_GLIBC "${toolchain_glibc_minor}")

# rust_app_cdylib(TARGET t OUTPUT_VARIABLE v {CARGO cargo | RUST current|1.63}
#                 [CRATE dir] [LIBRARY name] [FEATURES f] [PROFILE small] [GLIBC 2.N] [ENV VAR=VALUE...]
#                 [DEPENDS files...] [WITHOUT_NODELETE])
# Builds the crate in dir (default examples/rust-app, whose library is rustapp; release,
# offline, with its lock file as it is) into a folder of its own under rust-app/, as
# target t in the default build; v is set to the library's path. With RUST, by rustload
# build (DEVICE_RUSTLOAD) for the device with that toolchain, linked for glibc 2.N (default
# DEVICE_GLIBC; PROFILE small: built for size); with CARGO, with that cargo for the host,
# linked with -z nodelete, as rustload build links, unless WITHOUT_NODELETE (a device build
# takes that from the crate's [package.metadata.rustload] nodelete = false).
function(rust_app_cdylib)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WITHOUT_NODELETE" "TARGET;OUTPUT_VARIABLE;CARGO;RUST;CRATE;LIBRARY;FEATURES;PROFILE;GLIBC" "ENV;DEPENDS")
  set(nodelete_link_args "")
  if(NOT arg_WITHOUT_NODELETE)
    set(nodelete_link_args -Wl,-z,nodelete)
  endif()
  if(NOT arg_CRATE)
    set(arg_CRATE ${rust_app_dir})
    set(arg_LIBRARY rustapp)
  endif()
  if(NOT arg_GLIBC)
    set(arg_GLIBC ${DEVICE_GLIBC})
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
  set(locked "")
  if(EXISTS ${arg_CRATE}/Cargo.lock)
    set(locked --locked)
  endif()
  set(features "")
  if(arg_FEATURES)
    set(features --features ${arg_FEATURES})
  endif()
  list(APPEND options ${locked} ${features})
  if(arg_RUST)
    # rustload build's folder for these settings, under the target folder given.
    if(arg_RUST STREQUAL current AND arg_GLIBC STREQUAL 2.23 AND NOT arg_PROFILE)
      set(output_dir ${target_dir})
    else()
      set(settings ${arg_RUST}-glibc-${arg_GLIBC})
      if(arg_PROFILE)
        set(settings ${settings}-${arg_PROFILE})
      endif()
      set(output_dir ${target_dir}/rustload/${settings})
    endif()
    set(library ${output_dir}/armv5te-unknown-linux-gnueabi/release/lib${arg_LIBRARY}.so)
    set(command ${CMAKE_COMMAND} -E env RUSTLOAD_HOME=${PROJECT_SOURCE_DIR}/build/rustload-home ${DEVICE_RUSTLOAD} build
                --rust ${arg_RUST} --glibc ${arg_GLIBC} --manifest-path ${arg_CRATE}/Cargo.toml --target-dir ${target_dir}
                ${locked} ${features})
    if(arg_PROFILE)
      list(APPEND command --profile ${arg_PROFILE})
    endif()
    # Its standard output is the library's path.
    set(command sh -c "\"$@\" >/dev/null" rustload-build ${command})
    list(APPEND arg_DEPENDS ${DEVICE_CC_TARGET})
    if(NOT CMAKE_CROSSCOMPILING)
      list(APPEND arg_DEPENDS rustload-tool)
    endif()
    # The toolchain as rustload setup last made it: a new one (another version, target
    # file or standard library) is another folder, with a newer toolchain.json. (The one
    # for size is made on first use, by rustload build, where make deps has not.)
    if(arg_RUST STREQUAL 1.63)
      set(toolchain_dir ${RUST_ARMEL_DIR})
    elseif(arg_PROFILE)
      set(toolchain_dir ${rust_toolchains}/current-small)
    else()
      set(toolchain_dir ${RUST_CURRENT_DIR})
    endif()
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
