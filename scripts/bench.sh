#!/bin/sh
# Benchmarks of VOK against the card's own limit, on card images in
# build-bench/bench-work. Builds Release with -DVOK_BENCH=ON, runs
# vok_bench (recording, playback, listing, lookup, format, start-up on the
# card image and on a modelled SD card, start-up reads by card size, memory
# of vokctl read, export with vokexport), the callgrind count of T_Enc
# against memcpy and serve_bench (vokserve's download, first byte, the
# recorder beside its clients and its memory, on files vokrec records from
# H.264 clips ffmpeg makes), and ends with one line per target:
#   bench NAME: ratio R, target T, met|missed
# As root the page cache is dropped before every timed pass; otherwise the
# output says that it was not. Takes a few minutes.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
b="$top/build-bench"
echo "== build (Release, -DVOK_BENCH=ON)"
cmake -S "$top" --preset bench >/dev/null
cmake --build "$b" -j2 --target vok_bench enc_cost vokctl vokexport vokrec vokserve serve_bench >/dev/null
work="$b/bench-work"
rm -rf "$work"
mkdir -p "$work"
out="$work/bench.out"

echo "== vok_bench"
"$b/bin/vok_bench" "$work" "$b/bin/vokctl" --benchmark_counters_tabular=true | tee "$out"

"$b/bin/vok_bench" --memory "$work/record" "$b/bin/vokctl" | tee -a "$out"

echo "== per-packet cost (callgrind, instructions per payload byte)"
if command -v valgrind >/dev/null 2>&1; then
    count() {  # instructions of enc_cost $1 $2
        VOK_ROOT="$work/record" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
            "$b/bin/enc_cost" "$1" "$2" 2>&1 >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
    }
    e1=$(count enc 16); e2=$(count enc 48)
    m1=$(count memcpy 16); m2=$(count memcpy 48)
    awk -v e1="$e1" -v e2="$e2" -v m1="$m1" -v m2="$m2" 'BEGIN {
        bytes = 32 * 1048576; e = (e2 - e1) / bytes; m = (m2 - m1) / bytes; r = e / m;
        printf "T_Enc %.4f, memcpy %.4f instructions per payload byte\n", e, m;
        printf "bench packet_cost: ratio %.2f, target <= 1.3, %s\n", r, (r <= 1.3 ? "met" : "missed") }' \
        | tee -a "$out"
else
    echo "bench packet_cost: skipped (valgrind not installed)" | tee -a "$out"
fi

echo "== loop device"
echo "loop device runs: skipped (the card images above are plain files; not measured on a loop device)" | tee -a "$out"

echo "== engine fixed memory"
size -t "$b/vok/libvok.a" | awk '/TOTALS/ { printf "engine fixed memory: %d KiB of static data (data %d, bss %d bytes) beside T_Edata 2048 KiB\n", ($2 + $3) / 1024, $2, $3 }' | tee -a "$out"

echo "== export (vokexport of the long file against reading its sectors and writing them to a file)"
"$b/bin/vok_bench" --export "$work/record" "$b/bin/vokexport" "$work/export" | tee -a "$out"
rm -rf "$work/export"

echo "== vokserve (a 256 MiB and a 3-minute file recorded by vokrec; loopback clients)"
if command -v ffmpeg >/dev/null 2>&1; then
    clips="$work/clips"
    mkdir -p "$clips"
    # One second of noisy 720p video (30 frames, one GOP) at about rate $2:
    # vokrec records it again and again.
    clip() {
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
            -i "testsrc2=size=1280x720:rate=30:duration=1" -vf "noise=alls=40:allf=t+u" \
            -c:v libx264 -preset ultrafast -b:v "$2" -g 30 -bf 0 -f h264 "$clips/$1.h264"
    }
    clip big 4M
    clip cam0 1600k
    clip cam1 1100k
    "$b/bin/serve_bench" "$work" "$b/bin/vokrec" "$b/bin/vokserve" \
        "$clips/big.h264" "$clips/cam0.h264" "$clips/cam1.h264" | tee -a "$out"
    rm -rf "$clips" "$work/serve"
else
    echo "bench serve: skipped (ffmpeg not installed: no H.264 for vokserve's MP4s)" | tee -a "$out"
fi

echo "== summary"
grep '^bench ' "$out"
