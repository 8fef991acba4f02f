#!/bin/sh
# Installs with apt-get whatever a fresh Debian machine lacks to build and
# test VOK. Does nothing when everything is there. The build tools are
# required; dosfstools (mkdosfs for the loop-device tests, which skip
# without it), ffmpeg (real H.264 for the export tests and the main job,
# which do without it) and libxml2-utils (xmllint, which checks the
# exported GPX) are installed when they can be, and so are
# libbenchmark-dev and valgrind (scripts/bench.sh) and chromium (the
# viewer pages checked in a headless browser; those tests skip without it,
# and the main job then takes no screenshot) and hostapd (which checks the
# access point's configuration apgen writes; that test skips without it).
# The shell linter (shellcheck), clang-format (the layout check) and
# clang-tidy (scripts/tidy.sh) are required.
#
# With --arm: installs only the cross toolchain and qemu-user for the
# 32-bit ARM test run (scripts/arm-test.sh); exits 1 when they cannot be
# had.
set -eu
missing() {
    out=""
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || out="$out $pkg"
    done
    echo "$out"
}
if [ "${1:-}" = "--arm" ]; then
    arm=$(missing g++-arm-linux-gnueabihf qemu-user)
    if [ -n "$arm" ]; then
        echo "installing:$arm"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq || true
        # shellcheck disable=SC2086
        apt-get install -y -qq $arm >/dev/null || exit 1
    fi
    command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null
    exit $?
fi
need=$(missing cmake g++ clang clang-format clang-tidy make libgtest-dev util-linux zlib1g-dev shellcheck libcivetweb-dev)
want=$(missing dosfstools ffmpeg libxml2-utils libbenchmark-dev valgrind chromium nodejs hostapd curl)
if [ -n "$need$want" ]; then
    echo "installing:$need$want"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || [ -z "$need" ]
    if [ -n "$need" ]; then
        # shellcheck disable=SC2086
        apt-get install -y -qq $need >/dev/null
    fi
    # One at a time: a package the registry lacks leaves the others.
    for pkg in $want; do
        apt-get install -y -qq "$pkg" >/dev/null 2>&1 || echo "could not install: $pkg (its tests skip)"
    done
fi
