# Cross-compiling for the device: 32-bit ARM Linux, ARMv5TE, EABI 5, soft-float, glibc,
# with Debian's arm-linux-gnueabi toolchain. Target programs run under qemu's ARM926
# (an ARMv5TE core), so an instruction newer than the device's faults here as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(triple arm-linux-gnueabi)
find_program(CMAKE_CXX_COMPILER ${triple}-g++)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${triple}-g++ not found: install Debian's g++-${triple} (make test does)")
endif()
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(qemu_arm qemu-arm)
if(NOT qemu_arm)
  message(FATAL_ERROR "qemu-arm not found: install Debian's qemu-user (make test does)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu_arm} -cpu arm926 -L /usr/${triple})
