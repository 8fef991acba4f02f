# Cross build for the camera's board: 32-bit ARM Linux, hard-float ABI,
# with Debian's arm-linux-gnueabihf toolchain. Built programs (test
# discovery, ctest) run under qemu-arm in user mode with the target's
# libraries from /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(VOK_ARM_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${VOK_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages: the target's own and those installed from a build here.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(VOK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VOK_QEMU_ARM};-L;${VOK_ARM_SYSROOT}")
