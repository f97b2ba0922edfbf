#!/usr/bin/env bash
# Where both programs are CPU-bound: the vandrel command against ffmpeg at equal settings on
# a few CPUs, in turn, several runs; optionally a second vandrel build (the one before a
# change) in the same rotation; and the encoder library alone on raw pictures, each
# picture copied by it or lent to it. See bench/README.md. Not part of the test suite.
#
#   bench/cpu_bound.sh [--cpus N] BUILD_DIR [RUNS] [OTHER_BUILD_DIR]
#
# BUILD_DIR (and OTHER_BUILD_DIR) must hold bin/vandrel and bin/encode_alone_bench. The
# clip (20 s of 1920x1080 at 30 pictures/s, testsrc2, H.264 with B pictures) and its raw
# pictures are made in $VANDREL_BENCH_DIR when set (and kept), else in a temporary folder.
set -euo pipefail
cpus=2
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--cpus N] BUILD_DIR [RUNS] [OTHER_BUILD_DIR]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
runs="${2:-5}"
other="${3:+$(cd "$3" && pwd)}"
for b in "$build" ${other:+"$other"}; do
  for tool in vandrel encode_alone_bench; do
    [ -x "$b/bin/$tool" ] || { echo "build $tool first ($b/bin/$tool)" >&2; exit 2; }
  done
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package 'time')" >&2; exit 2; }

if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
ff() { ffmpeg -nostdin -v error -y "$@"; }
clip="$work/h264_1080p30.mp4"
[ -s "$clip" ] || ff -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 20 -c:v libx264 \
  -preset veryfast -bf 3 -b:v 8M -pix_fmt yuv420p "$clip"
[ -s "$clip.yuv" ] || ff -i "$clip" -an -pix_fmt yuv420p -f rawvideo "$clip.yuv"
cat "$clip.yuv" >/dev/null  # into the page cache before anything is timed

# The first N CPUs this process may use.
list="$(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
n = int(sys.argv[2])
if n < 1 or n > len(cpus): sys.exit("--cpus %d: %d CPUs allowed" % (n, len(cpus)))
print(",".join(map(str, cpus[:n])))' "$(taskset -cp $$ | sed 's/.*: //')" "$cpus")"

# Equal settings, the command's defaults spelled for ffmpeg: x264 veryfast, High profile,
# 3 B pictures, CRF 23, no rate cap, scene cuts and adaptive B pictures, a key picture at
# least every 300 pictures (10 s at 30 pictures/s), the source's size. The vandrel command
# also runs its comb detector on every picture (deinterlacing on, its default): that is
# part of the library's own work per picture measured here.
declare -A cmd
cmd[ffmpeg]="ffmpeg -nostdin -v error -y -i $clip -an -c:v libx264 -preset veryfast \
-profile:v high -bf 3 -crf 23 -g 300 -keyint_min 30 OUT.mp4"
vandrel_args="-q -y --preset veryfast --quality 23 --profile high --bframes 3 --dynamic-gop \
--maxrate 0 $clip OUT.mp4"
cmd[vandrel]="$build/bin/vandrel $vandrel_args"
# Without the comb detector: what it costs in the whole transcode.
cmd[vandrel_nodeint]="$build/bin/vandrel --no-deinterlace $vandrel_args"
[ -z "$other" ] || cmd[vandrel_other]="$other/bin/vandrel $vandrel_args"
alone="$clip.yuv 1920 1080 1920 1080 30 1 3"
cmd[encode_copied]="$build/bin/encode_alone_bench $alone"
cmd[encode_lent]="$build/bin/encode_alone_bench $alone lend"
kinds=(ffmpeg vandrel vandrel_nodeint ${other:+vandrel_other} encode_copied encode_lent)

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$work"/cpu_bound.*.times
for r in $(seq "$runs"); do
  # Each run starts with another command, so that none always runs first after a pause.
  for k in $(seq 0 $((${#kinds[@]} - 1))); do
    kind="${kinds[$(((k + r) % ${#kinds[@]}))]}"
    out="$work/cpu_bound.$kind.mp4"
    # shellcheck disable=SC2086
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" taskset -c "$list" \
      ${cmd[$kind]//OUT.mp4/$out} >"$work/cpu_bound.log" 2>&1 ||
      { echo "failed: ${cmd[$kind]}" >&2; cat "$work/cpu_bound.log" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/cpu_bound.$kind.times"
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

median() {  # FILE COLUMN
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
x264_options() { strings "$1" | grep -m1 -o 'options: .*' | tr ' ' '\n' | grep '=' | grep -v 'threads='; }

echo "$(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $cpus CPUs" \
  "(taskset -c $list), $runs runs in turn; load average before $load_before, after $load_after"
if diff <(x264_options "$work/cpu_bound.vandrel.mp4") <(x264_options "$work/cpu_bound.ffmpeg.mp4") >/dev/null; then
  echo "x264 options of vandrel's and ffmpeg's outputs: identical but for the thread counts"
else
  echo "x264 options of vandrel's and ffmpeg's outputs DIFFER:"
  diff <(x264_options "$work/cpu_bound.vandrel.mp4") <(x264_options "$work/cpu_bound.ffmpeg.mp4") || true
fi
printf '%-14s %-44s %9s %9s %9s\n' "" "wall s (each run)" "wall s" "CPU s" "RSS MB"
for kind in "${kinds[@]}"; do
  f="$work/cpu_bound.$kind.times"
  printf '%-14s %-44s %9.2f %9.2f %9.1f\n' "$kind" "$(cut -d' ' -f1 "$f" | tr '\n' ' ')" \
    "$(median "$f" 1)" "$(median "$f" 2)" "$(awk -v k="$(median "$f" 3)" 'BEGIN { print k / 1024 }')"
done
for kind in vandrel vandrel_nodeint ${other:+vandrel_other}; do
  f="$work/cpu_bound.$kind.times"; g="$work/cpu_bound.ffmpeg.times"
  echo "$kind / ffmpeg (medians): wall $(ratio "$(median "$f" 1)" "$(median "$g" 1)")," \
    "CPU $(ratio "$(median "$f" 2)" "$(median "$g" 2)"), RSS $(ratio "$(median "$f" 3)" "$(median "$g" 3)")"
done
f="$work/cpu_bound.encode_lent.times"; g="$work/cpu_bound.encode_copied.times"
echo "library alone, lent / copied (medians): wall $(ratio "$(median "$f" 1)" "$(median "$g" 1)")," \
  "CPU $(ratio "$(median "$f" 2)" "$(median "$g" 2)"), RSS $(ratio "$(median "$f" 3)" "$(median "$g" 3)")"
