#!/usr/bin/env bash
# Vandrel against the ffmpeg command line on the same work, side by side in one run.
# See bench/README.md. Not part of the test suite.
#
#   bench/run.sh [--cpus N] [--clips LIST] [BUILD_DIR] [REPEATS]
#
# BUILD_DIR (default: build) must hold bin/vandrel and bin/encode_alone_bench. The inputs
# are made in a scratch folder ($VANDREL_BENCH_DIR if set, else a temporary one that is
# removed at the end). Medians of REPEATS (default 5) runs of every command.
# --cpus N runs every measured command on the first N CPUs of this process's affinity mask
# (taskset), as a container or job scheduler would allow. --clips takes a comma-separated
# list of 1080p, 576i and 2160p (default: 1080p,576i).
set -euo pipefail
cpus=""
clip_names="1080p,576i"
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --clips) clip_names="$2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build="$(cd "${1:-build}" && pwd)"
repeats="${2:-5}"
vandrel="$build/bin/vandrel"
encode_alone="$build/bin/encode_alone_bench"
for tool in "$vandrel" "$encode_alone"; do
  [ -x "$tool" ] || { echo "build $(basename "$tool") first ($tool)" >&2; exit 2; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 2; }
if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
  else
    echo "/usr/bin/time is missing: install the Debian package 'time'" >&2; exit 2
  fi
fi

if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
ffmpeg_=(ffmpeg -nostdin -v error -y)
ff() { "${ffmpeg_[@]}" "$@"; }

# The CPU budget: the first N CPUs that this process may use.
pin=()
allowed="$(taskset -cp $$ | sed 's/.*: //')"
if [ -n "$cpus" ]; then
  list="$(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
n = int(sys.argv[2])
if n < 1 or n > len(cpus): sys.exit("--cpus %d: %d CPUs allowed" % (n, len(cpus)))
print(",".join(map(str, cpus[:n])))' "$allowed" "$cpus")"
  pin=(taskset -c "$list")
fi

declare -A clip_file=([1080p]=h264_1080p30.mp4 [576i]=mpeg2_576i25.mpg [2160p]=h264_2160p30.mp4)
clips=()
for name in ${clip_names//,/ }; do
  [ -n "${clip_file[$name]:-}" ] || { echo "unknown clip $name" >&2; exit 2; }
  clips+=("${clip_file[$name]}")
done

# The clips: 20 s of 1080p30 H.264 with B pictures, 20 s of 720x576 interlaced (top field
# first) MPEG-2 at 25 pictures per second, and 10 s of 2160p30 H.264 with B pictures.
make_inputs() {
  [ -s "$work/h264_1080p30.mp4" ] || ff -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 20 \
    -c:v libx264 -preset veryfast -bf 3 -b:v 8M -pix_fmt yuv420p "$work/h264_1080p30.mp4"
  [ -s "$work/mpeg2_576i25.mpg" ] || ff -f lavfi -i testsrc2=size=720x576:rate=50 -t 20 \
    -vf interlace=scan=tff -c:v mpeg2video -flags +ilme+ildct -top 1 -b:v 6M -bf 2 \
    "$work/mpeg2_576i25.mpg"
  case " ${clips[*]} " in *" h264_2160p30.mp4 "*)
    [ -s "$work/h264_2160p30.mp4" ] || ff -f lavfi -i testsrc2=size=3840x2160:rate=30 -t 10 \
      -c:v libx264 -preset veryfast -bf 3 -b:v 20M -pix_fmt yuv420p "$work/h264_2160p30.mp4"
  esac
  local clip
  for clip in "${clips[@]}"; do
    [ -s "$work/$clip.yuv" ] || ff -i "$work/$clip" -an -pix_fmt yuv420p -f rawvideo \
      "$work/$clip.yuv"
  done
}

# Settings of one clip: input size, output size (the vandrel command's default: the
# display size rounded to multiples of 16), frame rate.
declare -A in_size out_size rate
in_size[h264_1080p30.mp4]="1920 1080"; out_size[h264_1080p30.mp4]="1920 1072"
rate[h264_1080p30.mp4]="30 1"
in_size[mpeg2_576i25.mpg]="720 576"; out_size[mpeg2_576i25.mpg]="720 576"
rate[mpeg2_576i25.mpg]="25 1"
in_size[h264_2160p30.mp4]="3840 2160"; out_size[h264_2160p30.mp4]="3840 2160"
rate[h264_2160p30.mp4]="30 1"
bframes=2

# The vandrel command's default peak: 6 Mb/s at 1920x1080, scaled with the output's pixel
# count and rounded to kbit/s.
peak_kbits() {  # CLIP
  local w h
  read -r w h <<<"${out_size[$1]}"
  awk -v w="$w" -v h="$h" 'BEGIN { printf "%d", 6000 * w * h / (1920 * 1080) + 0.5 }'
}

# What the vandrel command asks of libx264 by default, spelled for ffmpeg: preset
# veryfast, main profile, CRF 23 under that peak with a one-second buffer, minimum
# quantiser 21 with I:P:B quantiser ratios from the levels 21/24/28, fixed GOP pattern
# without scene cuts, bicubic scaling to the output size, and yadif on pictures marked
# interlaced. The run checks that the two outputs name the same x264 options.
# Each of these sets `cmd` to the command for CLIP (and OUT).
ffmpeg_transcode() {  # CLIP OUT
  local w h
  read -r w h <<<"${out_size[$1]}"
  cmd=("${ffmpeg_[@]}" -i "$work/$1" -an \
    -vf "yadif=mode=send_frame:parity=auto:deint=interlaced,scale=$w:$h:flags=bicubic" \
    -c:v libx264 -preset veryfast -profile:v main -bf "$bframes" -crf 23 \
    -maxrate "$(peak_kbits "$1")k" -bufsize "$(peak_kbits "$1")k" -qmin 21 -i_qfactor 0.70710678 -b_qfactor 1.58740105 \
    -x264-params scenecut=0:b-adapt=0 "$2")
}
vandrel_transcode() { cmd=("$vandrel" -q -y --bframes "$bframes" "$work/$1" "$2"); }
ffmpeg_decode() { cmd=("${ffmpeg_[@]}" -i "$work/$1" -an -f null -); }
library_encode() {
  cmd=("$encode_alone" "$work/$1.yuv" ${in_size[$1]} ${out_size[$1]} ${rate[$1]} "$bframes")
}

# measure NAME MAKER ARGS...: runs the command that MAKER sets up and appends
# "wall cpu rss_kb" of the run to $work/NAME.times.
measure() {
  local name="$1"; shift
  "$@"
  # Messages go to a log, so that the report stays readable (libx264 names its options).
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "${pin[@]}" "${cmd[@]}" >/dev/null \
    2>"$work/run.log" ||
    { echo "failed: ${cmd[*]}" >&2; cat "$work/run.log" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/$name.times"
}

median() {  # FILE COLUMN
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# The x264 options an output names, without the thread counts (shown apart).
x264_options() {
  strings "$1" | grep -m1 -o 'options: .*' | tr ' ' '\n' | grep '=' | grep -v 'threads='
}
x264_threads() { strings "$1" | grep -m1 -o ' threads=[0-9]*' | cut -d= -f2; }

make_inputs
cat "$work"/*.yuv >/dev/null  # into the page cache before anything is timed
rm -f "$work"/*.times
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
kinds=(vandrel ffmpeg decode encode)
for r in $(seq "$repeats"); do
  for clip in "${clips[@]}"; do
    # Each repeat starts with another command, so none always runs first after a pause.
    for k in $(seq 0 3); do
      kind="${kinds[$(((k + r) % 4))]}"
      case "$kind" in
        vandrel) measure "$clip.vandrel" vandrel_transcode "$clip" "$work/v_${clip%.*}.mp4" ;;
        ffmpeg) measure "$clip.ffmpeg" ffmpeg_transcode "$clip" "$work/f_${clip%.*}.mp4" ;;
        decode) measure "$clip.decode" ffmpeg_decode "$clip" ;;
        encode) measure "$clip.encode" library_encode "$clip" ;;
      esac
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

budget="all $(nproc) allowed CPUs"
[ ${#pin[@]} -eq 0 ] || budget="$cpus CPUs (${pin[*]})"
echo "$(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"\
  "$budget, median of $repeats runs; load average before $load_before, after $load_after"
for clip in "${clips[@]}"; do
  echo
  echo "== $clip (${in_size[$clip]/ /x} -> ${out_size[$clip]/ /x}, $bframes B pictures)"
  if diff <(x264_options "$work/v_${clip%.*}.mp4") <(x264_options "$work/f_${clip%.*}.mp4") >/dev/null; then
    echo "x264 options of the two outputs: identical but for the thread counts (vandrel" \
      "$(x264_threads "$work/v_${clip%.*}.mp4"), ffmpeg $(x264_threads "$work/f_${clip%.*}.mp4"))"
  else
    echo "x264 options of the two outputs DIFFER:"
    diff <(x264_options "$work/v_${clip%.*}.mp4") <(x264_options "$work/f_${clip%.*}.mp4") || true
  fi
  printf '%-26s %9s %9s %11s\n' "" "wall s" "CPU s" "peak RSS MB"
  for kind in "${kinds[@]}"; do
    f="$work/$clip.$kind.times"
    printf '%-26s %9.2f %9.2f %11.1f\n' "$kind" "$(median "$f" 1)" "$(median "$f" 2)" \
      "$(awk -v k="$(median "$f" 3)" 'BEGIN { print k / 1024 }')"
  done
  vw="$(median "$work/$clip.vandrel.times" 1)"; fw="$(median "$work/$clip.ffmpeg.times" 1)"
  dw="$(median "$work/$clip.decode.times" 1)"; ew="$(median "$work/$clip.encode.times" 1)"
  echo "vandrel / ffmpeg: wall $(ratio "$vw" "$fw")," \
    "CPU $(ratio "$(median "$work/$clip.vandrel.times" 2)" "$(median "$work/$clip.ffmpeg.times" 2)")," \
    "peak RSS $(ratio "$(median "$work/$clip.vandrel.times" 3)" "$(median "$work/$clip.ffmpeg.times" 3)")"
  longest="$(awk -v a="$dw" -v b="$ew" 'BEGIN { print (a > b ? a : b) }')"
  both="$(awk -v a="$dw" -v b="$ew" 'BEGIN { print a + b }')"
  echo "vandrel / max(decode, encode): $(ratio "$vw" "$longest");" \
    "vandrel / (decode + encode): $(ratio "$vw" "$both")"
done

# Bytes copied per picture between the decoder's frame and libx264, from the code path of
# this tree (not measured): W x H x 3/2 per copy of a 4:2:0 picture. The transcoder lends
# each converted picture to the library (NV_ENCODE_LEND_PICTURE), which reads it where it
# is (encode_alone_bench ... lend counts what it copies: nothing); its deinterlacer shares
# it, and yadif writes a new picture only for a combed one.
echo
echo "== bytes copied per picture (4:2:0 source, deinterlacing on, as the command runs)"
for clip in "${clips[@]}"; do
  read -r w h <<<"${in_size[$clip]}"; read -r ow oh <<<"${out_size[$clip]}"
  p=$((w * h * 3 / 2)); op=$((ow * oh * 3 / 2))
  scaled=0; [ "$w$h" = "$ow$oh" ] || scaled=$op
  echo "$clip: converter $p; library's copy in NVEncodeFrame 0 (lent);" \
    "the deinterlacer's 0 (shared); scaling $scaled (written by swscale, needed);" \
    "into the libavcodec frame 0 (by reference); libx264's own copy $op (as in ffmpeg)." \
    "Copies ours: $p, total $((p + op))"
done
