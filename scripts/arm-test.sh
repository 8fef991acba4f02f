#!/bin/sh
# Cross-builds VOK for the camera's word size (32-bit ARM, Debian's
# arm-linux-gnueabihf toolchain, GoogleTest built from /usr/src/googletest)
# and runs the tests under qemu-arm in user mode, ending with CTest's
# summary. The programs the tests start run under qemu-arm as well; the
# loop-device tests skip where loop devices are missing.
# Every test runs: on two busy cores the whole run takes about 9 minutes,
# under 2 of them the tests. Installs the toolchain and qemu-user with apt-get when
# missing; exits 77 when they cannot be had.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

if ! "$top/scripts/deps.sh" --arm; then
    echo "arm-test: the arm-linux-gnueabihf toolchain or qemu-user could not be installed"
    exit 77
fi
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-arm"

cmake -S "$top" --preset arm >/dev/null
cmake --build "$build" -j"$jobs"

cd "$build"
ctest --output-on-failure -j"$jobs"
