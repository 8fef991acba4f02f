#!/bin/sh
# The viewer's scripts under node (Debian's nodejs), for CTest:
#   node.sh check WEB_DIR   node --check on every .js file of WEB_DIR and its test/
#   node.sh test WEB_DIR    node's own test runner over WEB_DIR/test/*.test.js
# Ends with 77 (CTest's skip) and one line when node is not installed.
set -u
mode=$1
dir=$2
node=$(command -v node || command -v nodejs || true)
if [ -z "$node" ]; then
    echo "node is not installed (scripts/deps.sh installs Debian's nodejs): the viewer's scripts were not checked"
    exit 77
fi
case $mode in
check)
    status=0
    count=0
    for f in "$dir"/*.js "$dir"/test/*.js; do
        [ -e "$f" ] || continue
        count=$((count + 1))
        "$node" --check "$f" || { echo "syntax error: $f"; status=1; }
    done
    [ "$count" -gt 0 ] || { echo "no .js file in $dir"; exit 1; }
    [ "$status" -eq 0 ] && echo "$count scripts checked"
    exit $status
    ;;
test)
    set -- "$dir"/test/*.test.js
    [ -e "$1" ] || { echo "no test in $dir/test"; exit 1; }
    exec "$node" --test "$@"
    ;;
*)
    echo "usage: node.sh check|test WEB_DIR" >&2
    exit 2
    ;;
esac
