#!/usr/bin/env bash
# What each preset costs and gives, and how the vandrel command's quality settings compare
# with ffmpeg's libx264 at the same settings. See bench/README.md. Not part of the suite.
#
#   bench/quality.sh [BUILD_DIR] [REPEATS] [MODES]
#
# MODES (default "presets match 4k defaults"), any of:
#   presets  the 1080p clip through `vandrel --preset P` for each of x264's nine presets
#            (every other setting at the command's default): wall time, CPU time, size,
#            PSNR-Y
#   match    `vandrel --preset P --quality 23` against `ffmpeg -c:v libx264 -preset P
#            -crf 23` at the same size, for veryfast, medium and slow: PSNR-Y and size
#   4k       a 4K HEVC clip: the vandrel command's defaults against ffmpeg's defaults
#   defaults `vandrel IN OUT` against `ffmpeg -c:v libx264 -preset veryfast -crf 23`, on the
#            1080p clip and on a 1080p screen recording of sharp text scrolling: PSNR-Y,
#            size, wall and CPU time
# Times are medians of REPEATS runs (default 1); sizes and PSNR do not change between runs.
# Inputs are made in $VANDREL_BENCH_DIR when set (and kept), else in a temporary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"
bench_build "${1:-build}"
repeats="${2:-1}"
modes="${3:-presets match 4k defaults}"
bench_need ffmpeg ffprobe
bench_need_time
bench_workdir

# The 1080p clip of run.sh, and 5 s of 3840x2160 at 30 pictures/s in HEVC.
make_clip_1080p30 "$work/h264_1080p30.mp4"
make_testsrc2 "$work/hevc_2160p30.mp4" 5 3840x2160 30 "" -c:v libx265 -preset ultrafast \
  -b:v 20M -pix_fmt yuv420p

# The output size of the match mode: the 1080p clip with --round16 (multiples of 16), as its
# earlier figures were taken; ffmpeg scales to it the same way (bicubic), and PSNR-Y is
# taken against the source scaled so too.
hd_size="1920:1072"

bytes() { stat -c %s "$1"; }

# timed_median NAME COMMAND...: runs it REPEATS times, prints the median "wall cpu".
timed_median() {
  local name="$1"; shift
  rm -f "$work/$name.times"
  for _ in $(seq "$repeats"); do timed "$work/$name.times" "$@"; done
  echo "$(median "$work/$name.times" 1) $(median "$work/$name.times" 2)"
}

echo "$(machine), median of $repeats run(s); uptime before: $(uptime)"
src="$work/h264_1080p30.mp4"

if [[ " $modes " == *" presets "* ]]; then
  echo
  echo "== presets: vandrel -q -y --preset P (defaults otherwise), 1080p30 clip -> 1920x1080, 600 pictures"
  printf '| %-9s | %7s | %7s | %8s | %8s |\n' preset "wall s" "CPU s" "MB" "PSNR-Y"
  for p in ultrafast superfast veryfast faster fast medium slow slower veryslow; do
    out="$work/preset_$p.mp4"
    read -r wall cpu < <(timed_median "preset_$p" "$vandrel" -q -y --preset "$p" "$src" "$out")
    printf '| %-9s | %7s | %7s | %8.2f | %8.2f |\n' "$p" "$wall" "$cpu" \
      "$(awk -v b="$(bytes "$out")" 'BEGIN { print b / 1e6 }')" "$(psnr_y "$out" "$src" 1920:1080)"
  done
fi

if [[ " $modes " == *" match "* ]]; then
  echo
  echo "== match: vandrel --preset P --quality 23 --profile high --bframes 3 --dynamic-gop"
  echo "   --maxrate 0  against  ffmpeg -vf scale=$hd_size:flags=bicubic -c:v libx264 -preset P -crf 23"
  printf '| %-9s | %9s | %9s | %7s | %9s | %9s | %7s |\n' preset "vandrel dB" "ffmpeg dB" "ΔdB" \
    "vandrel MB" "ffmpeg MB" "Δsize"
  for p in veryfast medium slow; do
    v="$work/match_v_$p.mp4"; f="$work/match_f_$p.mp4"
    timed_median "match_v_$p" "$vandrel" -q -y --round16 --preset "$p" --quality 23 --profile high \
      --bframes 3 --dynamic-gop --maxrate 0 "$src" "$v" >/dev/null
    timed_median "match_f_$p" ffmpeg -nostdin -v error -y -i "$src" -an \
      -vf "scale=$hd_size:flags=bicubic" -c:v libx264 -preset "$p" -crf 23 "$f" >/dev/null
    vp="$(psnr_y "$v" "$src" "$hd_size")"; fp="$(psnr_y "$f" "$src" "$hd_size")"
    awk -v p="$p" -v vp="$vp" -v fp="$fp" -v vb="$(bytes "$v")" -v fb="$(bytes "$f")" 'BEGIN {
      printf "| %-9s | %9.2f | %9.2f | %+7.2f | %9.2f | %9.2f | %+6.1f%% |\n",
        p, vp, fp, vp - fp, vb / 1e6, fb / 1e6, (vb / fb - 1) * 100 }'
  done
fi

if [[ " $modes " == *" 4k "* ]]; then
  src4k="$work/hevc_2160p30.mp4"
  echo
  echo "== 4k: 3840x2160 HEVC clip, 150 pictures: vandrel's defaults against ffmpeg's (-c:v libx264)"
  printf '| %-29s | %7s | %8s | %8s |\n' command "wall s" "MB" "PSNR-Y"
  v="$work/4k_v.mp4"; f="$work/4k_f.mp4"
  read -r wall _ < <(timed_median 4k_v "$vandrel" -q -y "$src4k" "$v")
  printf '| %-29s | %7s | %8.2f | %8.2f |\n' "vandrel IN OUT" "$wall" \
    "$(awk -v b="$(bytes "$v")" 'BEGIN { print b / 1e6 }')" "$(psnr_y "$v" "$src4k" 3840:2160)"
  read -r wall _ < <(timed_median 4k_f ffmpeg -nostdin -v error -y -i "$src4k" -an -c:v libx264 "$f")
  printf '| %-29s | %7s | %8.2f | %8.2f |\n' "ffmpeg -i IN -c:v libx264 OUT" "$wall" \
    "$(awk -v b="$(bytes "$f")" 'BEGIN { print b / 1e6 }')" "$(psnr_y "$f" "$src4k" 3840:2160)"
fi
if [[ " $modes " == *" defaults "* ]]; then
  # 10 s of a page of sharp monospaced text scrolling up by 4 rows a picture, as a screen
  # recording of a terminal or an editor shows it.
  text="$work/page.txt"
  [ -s "$text" ] || for i in $(seq 1 400); do
    printf '%04d  int transcode(const char* in, const char* out) { return run(in, out, %d); }\n' \
      "$i" "$((i * 37 % 1000))"
  done >"$text"
  font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  [ -s "$work/text_1080p30.mkv" ] || ff -f lavfi -i color=white:size=1920x1080:rate=30 -t 10 \
    -vf "drawtext=fontfile=$font:textfile=$text:fontsize=22:fontcolor=black:x=40:y=40-4*n" \
    -c:v ffv1 -pix_fmt yuv420p "$work/text_1080p30.mkv"
  echo
  echo "== defaults: vandrel IN OUT.mp4  against  ffmpeg -i IN -an -c:v libx264 -preset veryfast -crf 23 OUT.mp4"
  printf '| %-22s | %-7s | %7s | %7s | %8s | %8s |\n' clip command "wall s" "CPU s" "MB" "PSNR-Y"
  for clip in h264_1080p30.mp4 text_1080p30.mkv; do
    v="$work/defaults_v_$clip.mp4"; f="$work/defaults_f_$clip.mp4"
    read -r vwall vcpu < <(timed_median "defaults_v" "$vandrel" -q -y "$work/$clip" "$v")
    read -r fwall fcpu < <(timed_median "defaults_f" ffmpeg -nostdin -v error -y -i "$work/$clip" -an \
      -c:v libx264 -preset veryfast -crf 23 "$f")
    vp="$(psnr_y "$v" "$work/$clip" 1920:1080)"; fp="$(psnr_y "$f" "$work/$clip" 1920:1080)"
    printf '| %-22s | %-7s | %7s | %7s | %8.2f | %8.2f |\n' "$clip" vandrel "$vwall" "$vcpu" \
      "$(awk -v b="$(bytes "$v")" 'BEGIN { print b / 1e6 }')" "$vp"
    printf '| %-22s | %-7s | %7s | %7s | %8.2f | %8.2f |\n' "" ffmpeg "$fwall" "$fcpu" \
      "$(awk -v b="$(bytes "$f")" 'BEGIN { print b / 1e6 }')" "$fp"
    awk -v vp="$vp" -v fp="$fp" -v vb="$(bytes "$v")" -v fb="$(bytes "$f")" 'BEGIN {
      printf "|                        | vandrel - ffmpeg: %+.2f dB, size x %.3f |\n", vp - fp, vb / fb }'
  done
fi
echo
echo "uptime after: $(uptime)"
