#!/usr/bin/env bash
# Parallel segments against one stream at full size: the checks the suite makes on small
# clips, on sources of real size. Not part of the suite (minutes of CPU).
#
#   scripts/parallel-checks.sh [BUILD_DIR] [SECONDS] [WORKERS]
#
# Two sources of SECONDS (default 60) at 1920x1080 with film grain, a white flash and a
# beep every second, AAC sound: "gop" at 30 pictures/s with 3 B pictures, transcoded with
# --fixed-gop; "vfr" with pictures 33 and 43 ms apart in turn (Matroska), transcoded with
# the command's defaults. Each is transcoded with --parallel off and --parallel WORKERS
# (default 3), and the parallel output must hold the same number of pictures at the same
# times to the tick, decode without a word from `ffmpeg -v error`, come within 0.05 dB of
# PSNR-Y and 2 % of size of the one-stream output, and have its sound within 40 ms of
# every flash (avsync.py of the shared tools, found beside the tree or named by
# VANDREL_AVSYNC). Prints a line per check and exits 1 when one fails. Inputs are made in
# $VANDREL_BENCH_DIR when set (and kept), else in a temporary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-60}"
workers="${3:-3}"
vandrel="$build/bin/vandrel"
[ -x "$vandrel" ] || { echo "build vandrel first ($vandrel)" >&2; exit 2; }
avsync="${VANDREL_AVSYNC:-}"
for candidate in "$here/../shared/tools/avsync.py" "$here/../../shared/tools/avsync.py"; do
  [ -n "$avsync" ] || { [ -f "$candidate" ] && avsync="$candidate"; } || true
done
[ -f "$avsync" ] || { echo "avsync.py not found: set VANDREL_AVSYNC" >&2; exit 2; }
if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
failed=0

# The flash lasts longer than the longest step between pictures, so that one falls in it.
flash="drawbox=color=white:t=fill:enable='lt(mod(t\,1)\,0.045)'"
beep="aevalsrc='if(lt(mod(t\,1)\,0.05)\,sin(2*PI*1000*t)\,0)':s=48000:d=$seconds"
make_source() {  # FILE VIDEO_FILTER FFMPEG_ARGS...
  local file="$1" filter="$2"; shift 2
  [ -s "$file" ] && return
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
    -f lavfi -i "$beep" -vf "noise=alls=10:allf=t,$filter" "$@" -t "$seconds" \
    -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a aac "$file"
}
make_source "$work/gop_${seconds}s.mp4" "$flash" -bf 3 -g 30
make_source "$work/vfr_${seconds}s.mkv" "settb=1/1000,setpts=N*38+if(mod(N\,2)\,5\,0),$flash" \
  -vsync passthrough -bf 2 -g 48

verdict() {  # NAME OK TEXT
  if [ "$2" = 1 ]; then echo "  pass  $1: $3"; else echo "  FAIL  $1: $3"; failed=1; fi
}
times_of() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "$1" | sort -n
}
psnr_y() {
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi \
    "[0:v]setpts=N/TB[a];[1:v]setpts=N/TB[b];[a][b]psnr=shortest=1" -an -f null - 2>&1 |
    grep -o 'PSNR y:[0-9.inf]*' | tail -1 | cut -d: -f2
}

check() {  # NAME SOURCE OPTIONS...
  local name="$1" source="$2"; shift 2
  local one="$work/$name.one.mp4" par="$work/$name.parallel.mp4"
  "$vandrel" -q -y --audio aac "$@" --parallel off "$source" "$one"
  /usr/bin/time -f "%e s, %M KB" -o "$work/time" \
    "$vandrel" -v -y --audio aac "$@" --parallel "$workers" "$source" "$par" 2>"$work/err" >/dev/null
  echo "$name: $(grep -o 'Parallel:.*\|One stream.*' "$work/err" | head -1 || true) ($(cat "$work/time"))"
  verdict segments "$(grep -q 'Parallel:' "$work/err" && echo 1)" "ran in segments"
  times_of "$one" >"$work/one.times"
  times_of "$par" >"$work/par.times"
  local n1 n2
  n1="$(wc -l <"$work/one.times")" n2="$(wc -l <"$work/par.times")"
  verdict count "$([ "$n1" = "$n2" ] && echo 1)" "$n2 pictures, one stream $n1"
  verdict times "$(cmp -s "$work/one.times" "$work/par.times" && echo 1)" \
    "$(diff "$work/one.times" "$work/par.times" | grep -c '^>' || true) times differ"
  local complaints
  complaints="$(ffmpeg -nostdin -v error -i "$par" -f null - 2>&1 | wc -l)"
  verdict decode "$([ "$complaints" = 0 ] && echo 1)" "$complaints lines from ffmpeg -v error"
  local p1 p2 s1 s2
  p1="$(psnr_y "$one" "$source")" p2="$(psnr_y "$par" "$source")"
  verdict psnr "$(awk -v a="$p1" -v b="$p2" 'BEGIN { print (a - b <= 0.05 && b - a <= 0.05) }')" \
    "$p2 dB, one stream $p1 dB"
  s1="$(stat -c %s "$one")" s2="$(stat -c %s "$par")"
  verdict size "$(awk -v a="$s1" -v b="$s2" 'BEGIN { r = b / a; print (r >= 0.98 && r <= 1.02) }')" \
    "$(awk -v a="$s1" -v b="$s2" 'BEGIN { printf "%.2f MB, one stream %.2f MB (%+.2f %%)", b / 1e6, a / 1e6, 100 * (b / a - 1) }')"
  local sync
  sync="$(python3 "$avsync" "$par")"
  verdict sync "$(awk -v s="$sync" -v n="$seconds" 'BEGIN {
      split(s, f, /[ =]/); print (f[2] >= n - 1 && f[6] >= 0 && f[6] <= 40) }')" "$sync"
}

echo "$seconds s of 1920x1080, $workers workers, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
check gop "$work/gop_${seconds}s.mp4" --fixed-gop
check vfr "$work/vfr_${seconds}s.mkv"
exit "$failed"
