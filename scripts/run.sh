#!/bin/sh
# The main job: builds vokctl and runs it against a fresh card image under
# a temporary host root, the way a camera's start-up script would.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc 2>/dev/null || echo 2)" --target vokctl

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev" "$root/proc" "$root/root" "$root/mnt/mmc"
# A sparse 16 GiB card image and the kernel's line for it.
truncate -s 16G "$root/dev/mmcblk0"
printf 'major minor  #blocks  name\n\n %3d %7d %10d %s\n' 179 0 16777216 mmcblk0 \
    > "$root/proc/partitions"
printf '[vok]\ncompany=Demo Company\ndate=2026-12-16\nversion=V1.0\nmodel=Demo Model\nserial=000123\n' > "$root/root/bbox_base.ini"

export VOK_ROOT="$root"
vokctl="$top/build/bin/vokctl"
printf '[capacity]\nconst=40\nevent=20\npark=30\nmanual=10\n' > "$root/ratio.ini"

step() {
    echo "== vokctl $*"
    "$vokctl" "$@"
}
step format
step check
step ini_check_ratio "$root/ratio.ini"
echo "== main job done"
