#!/usr/bin/env bash
# One source on every core: the vandrel command's defaults (--parallel auto) against the
# same in one stream (--parallel off) and against ffmpeg's libx264 at the same settings
# (-preset veryfast -crf 23), at all the CPUs of the machine. See bench/README.md. Not part
# of the suite.
#
#   bench/parallel.sh [BUILD_DIR] [SECONDS] [SIZE]
#
# The source is SECONDS (default 60) of SIZE (default 1920x1080) at 30 pictures/s: ffmpeg's
# testsrc2 with film grain (temporal noise), H.264 (ultrafast, 3 B pictures, a key picture
# every second). Prints per run: wall s, CPU s (user + system), the cores kept busy (CPU s
# / (wall x cores)), peak memory in MB, size in MB and PSNR-Y against the source, and the
# machine's load average before the runs. Inputs are made in $VANDREL_BENCH_DIR when set
# (and kept), else in a temporary folder.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-60}"
size="${3:-1920x1080}"
vandrel="$build/bin/vandrel"
[ -x "$vandrel" ] || { echo "build vandrel first ($vandrel)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: install the package 'time'" >&2; exit 2; }
if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
ff() { ffmpeg -nostdin -v error -y "$@"; }
source="$work/grain_${size}_${seconds}s.mp4"
[ -s "$source" ] || ff -f lavfi -i "testsrc2=size=$size:rate=30,noise=alls=10:allf=t" \
  -t "$seconds" -c:v libx264 -preset ultrafast -bf 3 -g 30 -crf 18 -pix_fmt yuv420p "$source"
cores="$(nproc)"

psnr_y() {
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi \
    "[0:v]settb=1/30,setpts=N[out];[1:v]settb=1/30,setpts=N[ref];[out][ref]psnr=shortest=1" \
    -f null - 2>&1 | grep -o 'PSNR y:[0-9.inf]*' | tail -1 | cut -d: -f2
}

# run NAME OUT COMMAND...: one timed run and its row.
run() {
  local name="$1" out="$2"; shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v c="$cores" \
    -v b="$(stat -c %s "$out")" -v p="$(psnr_y "$out" "$source")" \
    'BEGIN { printf "| %s | %.2f | %.1f | %.0f %% | %.0f | %.2f | %s |\n",
             n, w, u + s, 100 * (u + s) / (w * c), m / 1024, b / 1e6, p }'
}

echo "source: $seconds s of $size at 30/s with grain; $cores CPUs; load average before:" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "| run | wall s | CPU s | cores busy | peak MB | size MB | PSNR-Y dB |"
echo "|---|---|---|---|---|---|---|"
run "ffmpeg libx264 veryfast CRF 23" "$work/ffmpeg.mp4" \
  ffmpeg -nostdin -v error -y -i "$source" -c:v libx264 -preset veryfast -crf 23 -an \
  "$work/ffmpeg.mp4"
run "vandrel --parallel off" "$work/one.mp4" \
  "$vandrel" -q -y --audio none --parallel off "$source" "$work/one.mp4"
run "vandrel (defaults: --parallel auto)" "$work/auto.mp4" \
  "$vandrel" -q -y --audio none "$source" "$work/auto.mp4"
run "vandrel --parallel $(( cores / 2 ))" "$work/half.mp4" \
  "$vandrel" -q -y --audio none --parallel "$(( cores / 2 ))" "$source" "$work/half.mp4"
