#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for SECONDS (default 60), one after another;
# with TARGET names after SECONDS, only those, in that order. A
# run starts by replaying the target's seed corpus (fuzz/corpus/TARGET) and
# the inputs earlier runs found (build-fuzz/corpus/TARGET). Prints one line
# per target:
#   fuzz TARGET: N execs, E exec/s, F findings
# Findings (crashes, hangs, leaks, sanitizer reports) are kept in
# build-fuzz/findings/TARGET/ with the run's log; the exit status is 1 when
# there is any. Exit status 77 when clang or libFuzzer cannot be had.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
all_targets="gop_chain card_image export_end ini partitions recorder_start serve_route"
default_targets="$all_targets"
usage="usage: $0 [SECONDS [TARGET...]]  (targets: $all_targets)"
seconds=${1:-60}
case $seconds in
    '' | *[!0-9]*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift
targets=${*:-$default_targets}
for t in $targets; do
    case " $all_targets " in
        *" $t "*) ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
build="$top/build-fuzz"

# clang with libFuzzer's runtime: installed when missing, best-effort.
have_fuzzer() {
    probe=$(mktemp -d "${TMPDIR:-/tmp}/vok-fuzz-probe.XXXXXX")
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
        > "$probe/p.cpp"
    ok=0
    clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 || ok=1
    rm -rf "$probe"
    return $ok
}
if ! command -v clang++ >/dev/null 2>&1 || ! have_fuzzer; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing clang and libFuzzer (libclang-rt-14-dev)"
        apt-get update -qq >/dev/null 2>&1 || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev \
            >/dev/null 2>&1 || true
    fi
    if ! command -v clang++ >/dev/null 2>&1 || ! have_fuzzer; then
        echo "fuzz: SKIPPED, clang with libFuzzer is not available"
        exit 77
    fi
fi

echo "== build fuzz targets (clang, libFuzzer, ASan+UBSan)"
cmake -S "$top" --preset fuzz >/dev/null
for t in $targets; do
    cmake --build "$build" -j2 --target "${t}_fuzz" >/dev/null
done

total=0
for t in $targets; do
    case $t in
        gop_chain | card_image | export_end) max_len=65536 ;;
        *) max_len=4096 ;;
    esac
    work="$build/corpus/$t"
    found="$build/findings/$t"
    mkdir -p "$work" "$found"
    log="$found/last-run.log"
    stamp="$found/.run-start"
    : > "$stamp"
    # New inputs go to the work corpus only; the seeds stay as committed.
    "$build/bin/${t}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$found/" \
        "$work" "$top/fuzz/corpus/$t" > "$log" 2>&1 || true
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    findings=$(find "$found" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' \
        -o -name 'leak-*' -o -name 'oom-*' \) -newer "$stamp" | wc -l)
    if [ -z "$execs" ]; then
        # The run stopped before libFuzzer's closing figures: a finding
        # while replaying the corpus, or the target did not start.
        execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
        rate=0
        [ "$findings" -gt 0 ] || findings=1
    fi
    echo "fuzz $t: ${execs:-0} execs, ${rate:-0} exec/s, $findings findings"
    if [ "$findings" -gt 0 ]; then
        echo "  see $found/ (log: $log)"
        grep -m 3 -E '^(SUMMARY|==[0-9]+==ERROR)' "$log" | sed 's/^/  /' || true
    fi
    total=$((total + findings))
done
[ "$total" -eq 0 ]
