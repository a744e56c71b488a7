# rustload-cc, which links application libraries for the device's glibc, as a program of
# the machine that builds. The native preset builds it as a target of its own (cc/); the
# device's preset builds it for this machine in a build of its own, host-tools/, where it
# also keeps its stand-ins. Sets:
#   DEVICE_GLIBC      the glibc the samples are linked for
#   DEVICE_CC         its path (rustload-c++ lies beside it)
#   DEVICE_CC_TARGET  the target that builds it
#   DEVICE_RUSTLOAD   the host tool rustload of that build, which builds the Rust crates
#                     for the device (built by DEVICE_CC_TARGET too)
set(DEVICE_GLIBC 2.23 CACHE STRING
    "The glibc the sample applications are linked for: the oldest that Rust states for armv5te-unknown-linux-gnueabi")
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(host_tools ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${host_tools}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    # One program, built alone: the outer build's make flags are not passed on to this one.
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS ${CMAKE_COMMAND} --build ${host_tools} --target rustload-cc rustload-tool
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${host_tools}/rustload-cc ${host_tools}/tool/rustload
    INSTALL_COMMAND "")
  set(DEVICE_CC ${host_tools}/rustload-cc)
  set(DEVICE_CC_TARGET host_tools)
  set(DEVICE_RUSTLOAD ${host_tools}/tool/rustload)
else()
  set(DEVICE_CC ${CMAKE_BINARY_DIR}/rustload-cc)
  set(DEVICE_CC_TARGET rustload-cc)
  set(DEVICE_RUSTLOAD ${CMAKE_BINARY_DIR}/tool/rustload)
endif()
