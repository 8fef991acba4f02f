#!/bin/sh
# The main job: builds vokctl, vokrec and vokexport, makes a fresh card
# image under a temporary host root, formats and checks it the way a
# camera's start-up script would, records a few minutes of two-channel
# video with GPS and G-sensor on two streams with the recorder simulator
# (one file cut by a power loss and repaired by the next run), lists and
# plays back what is on the card, records a real two-channel H.264 test
# video made with ffmpeg (synthetic frames where ffmpeg is missing) and
# exports it to standard files (with MP4s and a thumbnail per track where
# ffmpeg is there) and its viewer page (with a screenshot where chromium
# is there), serves the card with vokserve on a free loopback port while
# vokrec --realtime records a live event file beside it (phone-sized
# screenshots of the list and of a file's page where chromium is there),
# stops the server, and ends with every stream's zone usage. The host root
# is kept for a look; its folder, the export's, the viewer page, the
# server's address and the screenshots are printed at the end.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
began=$(date +%s)
"$top/scripts/deps.sh"

echo "== build (Release): vokctl, vokrec, vokexport, vokserve"
cmake -S "$top" --preset release >/dev/null
cmake --build "$top/build" -j"$(nproc 2>/dev/null || echo 2)" --target vokctl vokrec vokexport vokserve >/dev/null
vokctl="$top/build/bin/vokctl"
vokrec="$top/build/bin/vokrec"
vokexport="$top/build/bin/vokexport"
vokserve="$top/build/bin/vokserve"

# The server and the live recording this job starts, stopped however it ends.
server_pid=""
live_pid=""
stop_children() {
    for pid in $live_pid $server_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    live_pid=""
    server_pid=""
}
trap stop_children EXIT
trap 'stop_children; exit 130' INT TERM

root=$(mktemp -d "${TMPDIR:-/tmp}/vok-main.XXXXXX")
mkdir -p "$root/dev" "$root/proc" "$root/root" "$root/mnt/mmc"
# A sparse 16 GiB card image and the kernel's line for it.
truncate -s 16G "$root/dev/mmcblk0"
printf 'major minor  #blocks  name\n\n %3d %7d %10d %s\n' 179 0 16777216 mmcblk0 \
    > "$root/proc/partitions"
# The unit's identity: the one the library checks cards against, so that
# the recorder (vokrec) and playback accept the card that format writes.
printf '[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\nmodel=Default_Model\nserial=Default_S\n' \
    > "$root/root/bbox_base.ini"
printf '[capacity]\nconst=40\nevent=20\npark=30\nmanual=10\n' > "$root/ratio.ini"
export VOK_ROOT="$root"

step() {
    prog=$1
    shift
    echo "== $(basename "$prog") $*"
    "$prog" "$@"
}

step "$vokctl" format
step "$vokctl" check
step "$vokctl" ini_check_ratio "$root/ratio.ini"

# Three minutes on the normal stream; the library's own lines are silenced.
step "$vokrec" --quiet --mode normal --files 3 --seconds 60 --kbps 4000,2000 \
    --start "2026-01-10 08:00:00"
# Two event files; the power fails 7 s into the second one.
step "$vokrec" --quiet --mode event --files 2 --seconds 20 --cut-after 30 \
    --start "2026-01-10 08:03:00"
step "$vokctl" list 0
# The next run's engine start repairs the cut file (the library's lines
# are shown here), then records one more event file.
step "$vokrec" --mode event --files 1 --seconds 20 --start "2026-01-10 08:05:00" --user-data 512

for mode in 0 1 2 3; do
    step "$vokctl" list "$mode"
done

# Playback of the repaired file: its first and last lines, the rest counted.
echo "== vokctl read EVENT_20260110_080320"
log="$root/read.log"
status=0
"$vokctl" read EVENT_20260110_080320 > "$log" || status=$?
total=$(wc -l < "$log")
if [ "$total" -le 26 ]; then
    cat "$log"
else
    head -n 20 "$log"
    echo "... $((total - 26)) more lines ..."
    tail -n 6 "$log"
fi
echo "(exit status $status; all $total lines in $log)"
[ "$status" -eq 0 ]

# Real H.264 through the whole chain: a six-second two-channel test video
# (GOPs of one and of two seconds, the second channel with access unit
# delimiters), recorded on the manual stream with GPS and G-sensor,
# exported with MP4s, and a thumbnail of each track beside the export.
export_dir="$root/export"
name=MANUAL_20260110_090000
if command -v ffmpeg >/dev/null 2>&1; then
    echo "== ffmpeg: two-channel H.264 test video (6 s, 320x240, 15 fps)"
    for ch in 0 1; do
        if [ "$ch" = 0 ]; then
            pattern=testsrc gop=15 extra="-bf 0"
        else
            pattern=testsrc2 gop=30 extra="-x264-params aud=1"
        fi
        # shellcheck disable=SC2086
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
            -i "$pattern=size=320x240:rate=15:duration=6" -c:v libx264 -pix_fmt yuv420p \
            -g "$gop" $extra -f h264 "$root/ch$ch.h264"
        echo "ch$ch.h264: $(wc -c < "$root/ch$ch.h264") bytes, GOP $gop"
    done
    step "$vokrec" --quiet --mode manual --video "$root/ch0.h264" --video1 "$root/ch1.h264" \
        --fps 15 --gop 15,30 --seconds 6 --start "2026-01-10 09:00:00"
    step "$vokexport" "$name" --out "$export_dir" --mp4
    for ch in 0 1; do
        ffmpeg -nostdin -hide_banner -loglevel error -y -i "$export_dir/$name/track$ch.mp4" \
            -frames:v 1 "$export_dir/$name/track$ch.png"
    done
    echo "thumbnails: $export_dir/$name/track0.png, $export_dir/$name/track1.png"
else
    echo "== ffmpeg is not installed: no real H.264 video; recording synthetic frames instead"
    step "$vokrec" --quiet --mode manual --seconds 6 --fps 15 --gop 15,30 \
        --start "2026-01-10 09:00:00"
    step "$vokexport" "$name" --out "$export_dir"
fi
ls -l "$export_dir/$name"

# A screenshot of the viewer page, beside the export's folder, taken by
# headless Chromium with a profile of its own, killed after a minute.
page="$export_dir/$name/index.html"
shot="$export_dir/$name-viewer.png"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$browser" ]; then
    echo "== chromium --headless --screenshot $page"
    profile=$(mktemp -d "${TMPDIR:-/tmp}/vok-chromium.XXXXXX")
    timeout -k 5 60 "$browser" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
        --user-data-dir="$profile" --window-size=1280,1000 --virtual-time-budget=10000 \
        --screenshot="$shot" "file://$page" >/dev/null 2>&1 || true
    rm -rf "$profile"
    [ -s "$shot" ] || shot="(chromium took no screenshot)"
else
    shot="(no screenshot: chromium is not installed)"
fi

# The camera's server: vokserve on a free loopback port (an open network
# is fine on loopback) over the card, while vokrec --realtime records a
# live event file beside it; phone-sized screenshots of the list and of a
# file's page.
browse() {  # browse URL PNG: a 390x844 screenshot of the page at URL
    profile=$(mktemp -d "${TMPDIR:-/tmp}/vok-chromium.XXXXXX")
    timeout -k 5 60 "$browser" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
        --mute-audio --user-data-dir="$profile" --window-size=390,844 --virtual-time-budget=8000 \
        --screenshot="$2" "$1" >/dev/null 2>&1 || true
    rm -rf "$profile"
    if [ -s "$2" ]; then echo "$2"; else echo "(chromium took no screenshot of $1)"; fi
}
echo "== vokserve --listen 127.0.0.1:0 --allow-open"
serve_log="$root/vokserve.log"
"$vokserve" --listen 127.0.0.1:0 --allow-open > "$serve_log" 2>&1 &
server_pid=$!
address=""
tries=0
while [ -z "$address" ] && [ "$tries" -lt 100 ] && kill -0 "$server_pid" 2>/dev/null; do
    address=$(sed -n 's|^vokserve: serving \(http://[^ ]*\) .*|\1|p' "$serve_log")
    [ -n "$address" ] || sleep 0.1
    tries=$((tries + 1))
done
if [ -z "$address" ]; then
    cat "$serve_log"
    echo "vokserve did not start"
    exit 1
fi
cat "$serve_log"
live=EVENT_20260110_100000
live_log="$root/live.log"
echo "== vokrec --realtime: $live (20 s) recorded beside the server"
if command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=320x240:rate=15:duration=20" \
        -c:v libx264 -pix_fmt yuv420p -g 15 -bf 0 -f h264 "$root/live.h264"
    "$vokrec" --quiet --realtime --mode event --fps 15 --gop 15 --seconds 20 --video "$root/live.h264" \
        --video1 "$root/live.h264" --start "2026-01-10 10:00:00" > "$live_log" 2>&1 &
else
    "$vokrec" --quiet --realtime --mode event --fps 15 --gop 15 --seconds 20 \
        --start "2026-01-10 10:00:00" > "$live_log" 2>&1 &
fi
live_pid=$!
# Four of its GOPs on the card: a live playlist plays from three.
sleep 5
if command -v curl >/dev/null 2>&1; then
    echo "GET ${address}api/files?stream=event:"
    curl -s "${address}api/files?stream=event&limit=3" | cut -c1-400
    echo
fi
list_shot="$root/phone-list.png"
file_shot="$root/phone-file.png"
live_shot="$root/phone-live.png"
if [ -n "$browser" ]; then
    echo "== chromium --headless: phone-sized screenshots (390x844)"
    list_shot=$(browse "$address" "$list_shot")
    live_shot=$(browse "${address}files/$live/" "$live_shot")
    file_shot=$(browse "${address}files/$name/" "$file_shot")
else
    list_shot="(no screenshot: chromium is not installed)"
    file_shot=$list_shot
    live_shot=$list_shot
fi
status=0
wait "$live_pid" || status=$?
live_pid=""
echo "vokrec --realtime ended with status $status: $(tail -n 1 "$live_log")"
[ "$status" -eq 0 ]
stop_children
tail -n 1 "$serve_log"

step "$vokrec" --usage --quiet

echo "== main job done in $(( $(date +%s) - began )) s"
echo "card image and host root kept in: $root"
echo "export of $name in: $export_dir/$name"
echo "viewer page: $page"
echo "its screenshot: $shot"
echo "vokserve served the card at: $address (stopped)"
echo "phone screenshots: list $list_shot"
echo "                   live file $live_shot"
echo "                   file page $file_shot"
