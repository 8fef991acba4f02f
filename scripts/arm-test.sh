#!/bin/sh
# Cross-builds VOK for the camera's word size (32-bit ARM, Debian's
# arm-linux-gnueabihf toolchain, GoogleTest built from /usr/src/googletest)
# and runs the tests under qemu-arm in user mode, ending with CTest's
# summary. The programs the tests start run under qemu-arm as well; the
# loop-device tests skip where loop devices are missing.
# Every test but the label slow runs: on two busy cores the whole run takes about 9 minutes,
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

# civetweb for vokserve: the target's packages unpacked into a folder of
# the build, fetched by apt-get with a package state of its own (the
# machine's package lists and architectures stay as they are). Without
# them the build leaves vokserve and its tests out.
civetweb="$build/civetweb-armhf"
if [ ! -f "$civetweb/usr/include/civetweb.h" ]; then
    apt_dir="$build/apt-armhf"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    : > "$apt_dir/status"
    set -- -o APT::Architecture=armhf -o APT::Architectures::=armhf -o Dir::State::Lists="$apt_dir/lists" \
           -o Dir::Cache="$apt_dir/cache" -o Dir::State::status="$apt_dir/status"
    if apt-get "$@" update -qq >/dev/null 2>&1 &&
       (cd "$apt_dir" && apt-get "$@" download libcivetweb1:armhf libcivetweb-dev:armhf >/dev/null 2>&1); then
        for deb in "$apt_dir"/libcivetweb*_armhf.deb; do dpkg-deb -x "$deb" "$civetweb"; done
    else
        echo "arm-test: civetweb's armhf packages could not be had: vokserve is left out"
    fi
fi

cmake -S "$top" --preset arm -DVOK_CIVETWEB_ROOT="$civetweb" >/dev/null
cmake --build "$build" -j"$jobs"

cd "$build"
# The minute of real-time recording beside the server (label slow) counts
# on the host's pace: under the emulator the recorder, the server and its
# three clients share two cores at a fraction of their speed. The server's
# protocol tests run here like every other test.
ctest --output-on-failure -j"$jobs" -LE slow
