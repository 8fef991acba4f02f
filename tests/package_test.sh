#!/bin/sh
# Installs the package from the build tree into a temporary prefix and
# builds and runs a C program against it. The program's table of functions
# must name every function the installed vok/vok.h declares.
# Usage: package_test.sh <build dir> <source dir of the consumer>
#        [<toolchain file> <emulator command...>]
# In a cross build the consumer is built with the same toolchain file and
# run under the emulator.
set -eu
export LC_ALL=C
build=$1
consumer=$2
shift 2
toolchain=""
if [ $# -gt 0 ]; then
    toolchain="-DCMAKE_TOOLCHAIN_FILE=$1"
    shift
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" ${toolchain:+"$toolchain"} >/dev/null
cmake --build "$work/build" >/dev/null
header="$work/prefix/include/vok/vok.h"
test -f "$header"

# Function names the header declares: comments and preprocessor lines
# removed, the text cut into declarations at ';', and of every declaration
# that is not a typedef and has a parameter list, the name before its '('.
awk '
    /^[ \t]*#/ { next }
    { sub(/\/\/.*/, ""); text = text " " $0 }
    END {
        while ((start = index(text, "/*")) > 0) {
            rest = substr(text, start + 2)
            stop = index(rest, "*/")
            if (stop == 0) { text = substr(text, 1, start - 1); break }
            text = substr(text, 1, start - 1) " " substr(rest, stop + 2)
        }
        n = split(text, decl, ";")
        for (i = 1; i <= n; i++) {
            d = decl[i]
            sub(/^.*[{}]/, "", d)
            if (d ~ /(^|[^A-Za-z0-9_])typedef[^A-Za-z0-9_]/) continue
            if (match(d, /[A-Za-z_][A-Za-z0-9_]*[ \t]*\(/) == 0) continue
            name = substr(d, RSTART, RLENGTH - 1)
            sub(/[ \t]+$/, "", name)
            print name
        }
    }' "$header" | sort > "$work/declared"
"$@" "$work/build/recorder_app" --names | sort > "$work/listed"
if [ ! -s "$work/declared" ]; then
    echo "no function declarations found in vok.h"
    exit 1
fi
missing=$(comm -23 "$work/declared" "$work/listed" | tr '\n' ' ')
if [ -n "$missing" ]; then
    echo "vok.h declares functions the package test does not link: ${missing% }"
    exit 1
fi
echo "vok.h declares $(wc -l < "$work/declared") functions, all linked"

VOK_ROOT="$work/no-card" "$@" "$work/build/recorder_app"
