#!/bin/sh
# The power-cut sweep on its own: builds the sweep (Release) and runs it,
# one line per workload:
#   powercut WORKLOAD: cut points N, crash states M, failures F
# Without options it runs the size CI runs (every in-order cut, the subsets
# and torn writes of every fourth flush epoch); --long covers every subset
# and torn write of every epoch, with the wrapping workloads four times as
# long. Failures are listed after the lines; the
# exit status is 0 only when there were none. VOK_POWERCUT_BUILD=DIR runs
# the sweep of a build tree that already holds it (scripts/test.sh uses its
# clang build) instead of building one.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
    "") long=0 ;;
    --long) long=1 ;;
    *) echo "usage: $0 [--long]" >&2; exit 2 ;;
esac
"$top/scripts/deps.sh"
build="${VOK_POWERCUT_BUILD:-}"
if [ -z "$build" ]; then
    build="$top/build-powercut"
    cmake -S "$top" --preset powercut >/dev/null
    cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target powercut_test >/dev/null
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
VOK_POWERCUT_LONG=$long "$build/bin/powercut_test" >"$out" 2>&1 || status=$?
grep '^powercut ' "$out" || true
if [ "$status" -ne 0 ]; then
    # The failed checks, with the crash state of each.
    grep -v '^powercut \|^\[\|^$' "$out" || true
fi
exit "$status"
