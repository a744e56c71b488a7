# The Rust sample application (examples/rust-app) built for the device,
# armv5te-unknown-linux-gnueabi, with Debian's own rustc and cargo against Debian's armel
# Rust standard library of the same version, which scripts/install-deps unpacks into
# build/rust-armel (scripts/fetch-rust-armel). The standard library must come from the
# very build of the compiler that uses it, so whatever rustc or cargo comes first on
# PATH is not used here.
#
# In every preset, where that toolchain is there:
#   target rust_app_armel             RUST_APP_ARMEL: its librustapp.so
#   target rust_app_armel_panicking   RUST_APP_ARMEL_PANICKING: the variant whose entry panics
#   target rust_app_armel_service     RUST_APP_ARMEL_SERVICE: the variant with a service thread
#   target rust_app_armel_needs       prints what the built file needs of the device
# and where it is not, RUST_APP_ARMEL is empty and RUST_ARMEL_SKIP_REASON says why, in one line.
# Also rust_app_cdylib(), which builds the sample with a given cargo.

set(RUST_ARMEL_DIR ${PROJECT_SOURCE_DIR}/build/rust-armel CACHE PATH
    "Where scripts/fetch-rust-armel unpacks Debian's armel Rust standard library")
set(rust_app_dir ${PROJECT_SOURCE_DIR}/examples/rust-app)
file(GLOB rust_app_sources CONFIGURE_DEPENDS ${rust_app_dir}/src/*.rs)
list(APPEND rust_app_sources ${rust_app_dir}/Cargo.toml ${rust_app_dir}/Cargo.lock ${rust_app_dir}/build.rs)

# rust_app_cdylib(TARGET t OUTPUT_VARIABLE v CARGO cargo [TRIPLE triple] [FEATURES f]
#                 [ENV VAR=VALUE...] [DEPENDS files...])
# Builds examples/rust-app (release, offline, with its lock file as it is) into a folder of
# its own under rust-app/, as target t in the default build; v is set to the library's path.
function(rust_app_cdylib)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;OUTPUT_VARIABLE;CARGO;TRIPLE;FEATURES" "ENV;DEPENDS")
  set(target_dir ${CMAKE_BINARY_DIR}/rust-app/${arg_TARGET})
  set(options --release --offline --locked --quiet --manifest-path ${rust_app_dir}/Cargo.toml --target-dir ${target_dir})
  set(library ${target_dir}/release/librustapp.so)
  if(arg_TRIPLE)
    list(APPEND options --target ${arg_TRIPLE})
    set(library ${target_dir}/${arg_TRIPLE}/release/librustapp.so)
  endif()
  if(arg_FEATURES)
    list(APPEND options --features ${arg_FEATURES})
  endif()
  add_custom_command(OUTPUT ${library}
    # Compiler flags, wrappers and targets from the caller's environment would change what is built.
    COMMAND ${CMAKE_COMMAND} -E env --unset=RUSTFLAGS --unset=CARGO_ENCODED_RUSTFLAGS --unset=RUSTC_WRAPPER
            --unset=CARGO_BUILD_TARGET --unset=RUSTC ${arg_ENV} ${arg_CARGO} build ${options}
    COMMAND ${CMAKE_COMMAND} -E touch ${library}  # cargo leaves an up-to-date library as it was
    DEPENDS ${rust_app_sources} ${arg_DEPENDS}
    COMMENT "Building the Rust sample application (${arg_TARGET}) with ${arg_CARGO}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ALL DEPENDS ${library})
  set(${arg_OUTPUT_VARIABLE} ${library} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/rust-armel-check.cmake)  # check_rust_armel_toolchain()

set(RUST_APP_ARMEL "")
set(RUST_APP_ARMEL_PANICKING "")
set(RUST_APP_ARMEL_SERVICE "")
check_rust_armel_toolchain()
if(EXISTS ${RUST_ARMEL_DIR}/version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RUST_ARMEL_DIR}/version)
endif()
if(RUST_ARMEL_SKIP_REASON)
  message(STATUS "Rust application for the device: not built: ${RUST_ARMEL_SKIP_REASON}")
else()
  set(armel_build TRIPLE armv5te-unknown-linux-gnueabi CARGO /usr/bin/cargo DEPENDS ${RUST_ARMEL_DIR}/version
      ENV RUSTC=/usr/bin/rustc CARGO_ENCODED_RUSTFLAGS=--sysroot=${RUST_ARMEL_DIR}/sysroot/usr
          CARGO_TARGET_ARMV5TE_UNKNOWN_LINUX_GNUEABI_LINKER=${RUST_ARMEL_LINKER})
  rust_app_cdylib(TARGET rust_app_armel OUTPUT_VARIABLE RUST_APP_ARMEL ${armel_build})
  rust_app_cdylib(TARGET rust_app_armel_panicking OUTPUT_VARIABLE RUST_APP_ARMEL_PANICKING FEATURES panicking ${armel_build})
  rust_app_cdylib(TARGET rust_app_armel_service OUTPUT_VARIABLE RUST_APP_ARMEL_SERVICE FEATURES service ${armel_build})
  add_custom_target(rust_app_armel_needs
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/rust-app-needs ${RUST_APP_ARMEL}
    DEPENDS rust_app_armel VERBATIM)
  message(STATUS "Rust application for the device: ${RUST_APP_ARMEL}")
endif()
