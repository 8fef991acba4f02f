#!/bin/sh
# Runs clang-tidy (the checks of .clang-tidy) over the library's sources
# (vok/, their headers included) with the compile_commands.json of a build
# tree: BUILD (default build-test-clang, configured with the clang preset
# when it has no compile_commands.json yet; nothing is built). With FILE
# arguments, only those. Prints each finding once, then one line per check:
#   tidy CHECK: N findings
# and a total. Exit status 0 when there are none, 1 when there are (or when
# clang-tidy failed without one), 2 on bad usage; 77 when clang-tidy is not
# installed.
#   usage: scripts/tidy.sh [--build DIR] [FILE...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-test-clang"
if [ "${1:-}" = "--build" ]; then
    [ $# -ge 2 ] || { echo "usage: $0 [--build DIR] [FILE...]" >&2; exit 2; }
    build=$(cd "$2" && pwd)
    shift 2
fi
if ! command -v clang-tidy >/dev/null 2>&1; then
    echo "tidy: SKIPPED, clang-tidy is not installed (Debian package clang-tidy)"
    exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
    if [ "$build" = "$top/build-test-clang" ]; then
        cmake -S "$top" --preset clang >/dev/null
    else
        echo "tidy: $build has no compile_commands.json (configure it with a preset)" >&2
        exit 2
    fi
fi

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
cd "$top"
# One source per clang-tidy, so that the processors share the work evenly.
status=0
if [ $# -gt 0 ]; then
    printf '%s\n' "$@"
else
    find vok -name '*.cpp' | sort
fi | xargs -P "$(nproc 2>/dev/null || echo 2)" -n 1 \
    clang-tidy -p "$build" --quiet --header-filter="^$top/vok/" >"$out" 2>"$err" || status=$?

# A header's finding comes once per source that includes it: each is kept
# once, with the path from the top of the tree.
findings=$(grep -E ': (warning|error): .*\[[^]]+\]$' "$out" | sed "s|^$top/||" | sort -u || true)
if [ -z "$findings" ]; then
    # A clang-tidy that failed without a finding (it crashed, or a source
    # has no entry in compile_commands.json) checked nothing.
    if [ "$status" -ne 0 ]; then
        cat "$err" >&2
        echo "tidy: clang-tidy failed (xargs status $status) without a finding" >&2
        exit 1
    fi
    echo "tidy: 0 findings"
    exit 0
fi
printf '%s\n' "$findings"
printf '%s\n' "$findings" | sed -E 's/.*\[([^]]+)\]$/\1/' | sort | uniq -c | sort -rn |
    awk '{ printf "tidy %s: %d findings\n", $2, $1 }'
echo "tidy: $(printf '%s\n' "$findings" | wc -l) findings"
exit 1
