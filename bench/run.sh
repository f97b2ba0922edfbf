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
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"
cpus="" clips="1080p,576i"
bench_options cpus clips -- "$@"
set -- "${bench_args[@]}"
bench_build "${1:-build}"
repeats="${2:-5}"
encode_alone="$build/bin/encode_alone_bench"
bench_need "$encode_alone" ffmpeg python3 taskset
bench_need_time
bench_workdir

# The CPU budget: the first N CPUs that this process may use.
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$(first_cpus "$cpus")")

declare -A clip_file=([1080p]=h264_1080p30.mp4 [576i]=mpeg2_576i25.mpg [2160p]=h264_2160p30.mp4)
clip_files=()
for name in ${clips//,/ }; do
  [ -n "${clip_file[$name]:-}" ] || { echo "unknown clip $name" >&2; exit 2; }
  clip_files+=("${clip_file[$name]}")
done

# The clips: 20 s of 1080p30 H.264 with B pictures, 20 s of 720x576 interlaced (top field
# first) MPEG-2 at 25 pictures per second, and 10 s of 2160p30 H.264 with B pictures.
make_inputs() {
  make_clip_1080p30 "$work/h264_1080p30.mp4"
  make_testsrc2 "$work/mpeg2_576i25.mpg" 20 720x576 50 "" -vf interlace=scan=tff \
    -c:v mpeg2video -flags +ilme+ildct -top 1 -b:v 6M -bf 2
  case " ${clip_files[*]} " in *" h264_2160p30.mp4 "*)
    make_testsrc2 "$work/h264_2160p30.mp4" 10 3840x2160 30 "" -c:v libx264 -preset veryfast \
      -bf 3 -b:v 20M -pix_fmt yuv420p
  esac
  local clip
  for clip in "${clip_files[@]}"; do
    make_source "$work/$clip.yuv" -i "$work/$clip" -an -pix_fmt yuv420p -f rawvideo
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
  cmd=("${bench_ffmpeg[@]}" -i "$work/$1" -an \
    -vf "yadif=mode=send_frame:parity=auto:deint=interlaced,scale=$w:$h:flags=bicubic" \
    -c:v libx264 -preset veryfast -profile:v main -bf "$bframes" -crf 23 \
    -maxrate "$(peak_kbits "$1")k" -bufsize "$(peak_kbits "$1")k" -qmin 21 -i_qfactor 0.70710678 -b_qfactor 1.58740105 \
    -x264-params scenecut=0:b-adapt=0 "$2")
}
vandrel_transcode() { cmd=("$vandrel" -q -y --bframes "$bframes" "$work/$1" "$2"); }
ffmpeg_decode() { cmd=("${bench_ffmpeg[@]}" -i "$work/$1" -an -f null -); }
# shellcheck disable=SC2206  # the sizes and the rate are "W H" and "NUM DEN"
library_encode() {
  cmd=("$encode_alone" "$work/$1.yuv" ${in_size[$1]} ${out_size[$1]} ${rate[$1]} "$bframes")
}

# measure NAME MAKER ARGS...: runs the command that MAKER sets up and appends
# "wall cpu rss_kb" of the run to $work/NAME.times.
measure() {
  local name="$1"; shift
  "$@"
  # Messages go to a log, so that the report stays readable (libx264 names its options).
  timed "$work/$name.times" "${pin[@]}" "${cmd[@]}"
}

x264_threads() { strings "$1" | grep -m1 -o ' threads=[0-9]*' | cut -d= -f2; }

make_inputs
cat "$work"/*.yuv >/dev/null  # into the page cache before anything is timed
rm -f "$work"/*.times
load_before="$(load_average)"
kinds=(vandrel ffmpeg decode encode)
for r in $(seq "$repeats"); do
  for clip in "${clip_files[@]}"; do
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
load_after="$(load_average)"

budget="all $(nproc) allowed CPUs"
[ ${#pin[@]} -eq 0 ] || budget="$cpus CPUs (${pin[*]})"
echo "$(machine), $budget, median of $repeats runs; load average before $load_before, after $load_after"
for clip in "${clip_files[@]}"; do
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
for clip in "${clip_files[@]}"; do
  read -r w h <<<"${in_size[$clip]}"; read -r ow oh <<<"${out_size[$clip]}"
  p=$((w * h * 3 / 2)); op=$((ow * oh * 3 / 2))
  scaled=0; [ "$w$h" = "$ow$oh" ] || scaled=$op
  echo "$clip: converter $p; library's copy in NVEncodeFrame 0 (lent);" \
    "the deinterlacer's 0 (shared); scaling $scaled (written by swscale, needed);" \
    "into the libavcodec frame 0 (by reference); libx264's own copy $op (as in ffmpeg)." \
    "Copies ours: $p, total $((p + op))"
done
