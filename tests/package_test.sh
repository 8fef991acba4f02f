#!/bin/sh
# Installs the package from the build tree into a temporary prefix and
# builds and runs a C program against it.
# Usage: package_test.sh <build dir> <source dir of the consumer>
set -eu
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
test -f "$work/prefix/include/vok/vok.h"
VOK_ROOT="$work/no-card" "$work/build/recorder_app"
