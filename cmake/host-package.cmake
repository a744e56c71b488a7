# The host tools as a user installs them: the install component "tools", which both
# `make install PRESET=native` and the Debian package rustload-tools (cpack --preset native,
# or make package-host) install, in the layout the tool finds its files by (tool/src/paths.h):
#   bin/                    rustload, cargo-rustload, rustload-check, rustload-cc, rustload-c++
#   lib/rustload/           hide-glibc-versions
#   lib/rustload/armel/     the device's launcher and our dlopen host, from the armel build
#   share/rustload/host-sources/  the hosts' sources, which try builds for each old device's glibc
#   share/cargo/registry/   the kit as a registry crate, beside Debian's crates
#   share/doc/rustload-tools/  the README, docs/ and the copyright file
#   share/man/man1/         the manual pages of the five programs
#   share/bash-completion/completions/, share/fish/vendor_completions.d/  rustload's completions
#   share/ansible/collections/ansible_collections/rustload/fleet/  the collection rustload.fleet,
#                           where Debian's Ansible finds collections
# The armel files are built by the other preset: its build folder is given here.
set(RUSTLOAD_ARMEL_BUILD ${PROJECT_SOURCE_DIR}/build/armel CACHE PATH
    "The armel preset's build, whose launcher and dlopen host the host tools install")
set(armel_launcher ${RUSTLOAD_ARMEL_BUILD}/librustload.so)
set(armel_hosts ${RUSTLOAD_ARMEL_BUILD}/examples/try_host)

# What the host tools install that this build makes; the armel preset's target of the
# same name makes the armel files.
add_custom_target(rustload_tools_files DEPENDS rustload-tool rustload-check rustload-cc hide-glibc-versions rustload_manuals)

# The armel files come from another build, which installing cannot make: say how to.
install(CODE "
  foreach(file IN ITEMS ${armel_launcher} ${armel_hosts})
    if(NOT EXISTS \${file})
      message(FATAL_ERROR \"\${file} is missing: build the device's files first: \"
                          \"cmake --preset armel && cmake --build --preset armel --target rustload_tools_files\")
    endif()
  endforeach()" COMPONENT tools)
install(TARGETS rustload-tool RUNTIME DESTINATION bin COMPONENT tools)
install(FILES $<TARGET_FILE_DIR:rustload-tool>/cargo-rustload DESTINATION bin COMPONENT tools)  # the link, as it is
install(TARGETS hide-glibc-versions RUNTIME DESTINATION lib/rustload COMPONENT tools)
install(FILES ${armel_launcher} DESTINATION lib/rustload/armel COMPONENT tools)
install(PROGRAMS ${armel_hosts} DESTINATION lib/rustload/armel COMPONENT tools)
install(FILES examples/device-host/device_host.c DESTINATION share/rustload/host-sources/device-host COMPONENT tools)
install(FILES examples/try-host/try_host.cpp DESTINATION share/rustload/host-sources/try-host COMPONENT tools)
install(DIRECTORY ${CMAKE_BINARY_DIR}/kit-registry/ DESTINATION share/cargo/registry COMPONENT tools)
debian_changelog(rustload-tools)
install(FILES README.md ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/debian/rustload-tools/changelog.gz
        DESTINATION share/doc/rustload-tools COMPONENT tools)
install(FILES cmake/lintian/rustload-tools DESTINATION share/lintian/overrides COMPONENT tools)
install(DIRECTORY docs/ DESTINATION share/doc/rustload-tools/docs COMPONENT tools)
install(DIRECTORY ${RUSTLOAD_MANUALS}/man/ DESTINATION share/man/man1 COMPONENT tools)
install(DIRECTORY ${RUSTLOAD_MANUALS}/bash/ DESTINATION share/bash-completion/completions COMPONENT tools)
install(FILES ${RUSTLOAD_MANUALS}/fish/rustload.fish DESTINATION share/fish/vendor_completions.d COMPONENT tools)
install(DIRECTORY fleet/ansible_collections/rustload/fleet/ DESTINATION share/ansible/collections/ansible_collections/rustload/fleet
        COMPONENT tools PATTERN __pycache__ EXCLUDE)

# The package's second CPack configuration: the component "tools" alone, under /usr.
# Its Depends are what the tools run, and the libraries the host programs link, as
# dpkg-shlibdeps finds them when cpack runs (the armel files are for the emulated device,
# so they are left out of that).
set(host_package_programs $<TARGET_FILE:rustload-tool> $<TARGET_FILE:rustload-check> $<TARGET_FILE:rustload-cc>
                          $<TARGET_FILE:hide-glibc-versions>)
configure_file(cmake/rustload-tools.cpack.in rustload-tools.cpack.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackToolsConfig.cmake INPUT ${CMAKE_BINARY_DIR}/rustload-tools.cpack.in)

# Their tests, once the targets and the armel folder above are known.
if(BUILD_TESTING)
  add_subdirectory(tests/package-host)
endif()
