#!/usr/bin/env bash
# A 10 s range at the end of a long 1080p source against a 10 s source of its own: the seek
# to the key picture before the start must make the range cost what the short source costs,
# plus at most one GOP's decoding. The same range of the long source without an index (an
# MPEG-TS, a Matroska file without cues, an MP4 without its sync-sample table) may cost more,
# but must hold exactly the same pictures. See bench/README.md. Not part of the test suite.
#
#   bench/range.sh [--minutes M] [BUILD_DIR] [REPEATS]     # defaults: 30, build, 3
#
# BUILD_DIR must hold bin/vandrel. The inputs are made in $VANDREL_BENCH_DIR when set (and
# kept for the next run), else in a temporary folder removed at the end. Medians of REPEATS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"
minutes=30
bench_options minutes -- "$@"
set -- "${bench_args[@]}"
bench_build "${1:-build}"
repeats="${2:-3}"
bench_need ffmpeg ffprobe python3
bench_need_time
bench_workdir

rate=25
gop=250          # pictures: 10 s between key pictures
seconds=$((minutes * 60))
start=$((seconds - 10))
long="$work/long_${minutes}min_1080p25.mp4"
short="$work/short_10s_1080p25.mp4"
x264=(-c:v libx264 -preset ultrafast -bf 3 -g "$gop" -keyint_min "$gop" -sc_threshold 0
      -pix_fmt yuv420p -b:v 8M)
[ -s "$long" ] || echo "making $minutes minutes of 1080p (this takes a while)" >&2
make_testsrc2 "$long" "$seconds" 1920x1080 "$rate" "" "${x264[@]}"
# The short source: the same pictures as the range, encoded the same way.
make_source "$short" -f lavfi -i "testsrc2=size=1920x1080:rate=$rate" -ss "$start" -t 10 \
  "${x264[@]}"
make_source "$work/long.ts" -i "$long" -c copy
[ -s "$work/nocues.mkv" ] || ffmpeg -nostdin -v error -i "$long" -c copy -f matroska pipe:1 \
  > "$work/nocues.mkv"
if [ ! -s "$work/nostss.mp4" ]; then
  cp "$long" "$work/nostss.mp4"
  python3 - "$work/nostss.mp4" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = data.find(b"stss")
assert at > 0, "no sync-sample table"
data[at:at + 4] = b"free"
open(path, "wb").write(data)
EOF
fi

# time_of NAME ARGS...: one vandrel run, its times appended to NAME's list.
time_of() {
  local name="$1"; shift
  timed "$work/$name.times" "$vandrel" -q -y --audio none "$@"
}
decode_gop() {  # the decoding of one GOP alone: the short source, 10 s, one key picture
  timed "$work/gop.times" ffmpeg -nostdin -v error -i "$short" -f null -
}

rm -f "$work"/*.times
for _ in $(seq "$repeats"); do
  time_of short --end 10 "$short" "$work/out_short.mp4"  # a range too: its last picture once
  time_of range --start "$start" "$long" "$work/out_range.mp4"
  time_of ts --start "$start" "$work/long.ts" "$work/out_ts.mp4"
  time_of nocues --start "$start" "$work/nocues.mkv" "$work/out_nocues.mp4"
  time_of nostss --start "$start" "$work/nostss.mp4" "$work/out_nostss.mp4"
  decode_gop
done

count() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$1"; }
frames() { ffprobe -v error -select_streams v:0 -show_entries frame=pkt_dts_time -of csv=p=0 "$1" \
  | md5sum | cut -c1-8; }
s="$(median "$work/short.times" 1)"; g="$(median "$work/gop.times" 1)"
echo "source: $minutes min of 1080p at $rate pictures/s, a key picture every $((gop / rate)) s;" \
  "range: the last 10 s (--start $start); median of $repeats runs, $(nproc) CPUs," \
  "load $(load_average)"
printf '%-34s %8s %8s  %s\n' "run" "wall s" "pictures" "times"
printf '%-34s %8.2f %8s  %s\n' "10 s source" "$s" "$(count "$work/out_short.mp4")" \
  "$(frames "$work/out_short.mp4")"
printf '%-34s %8.2f\n' "one GOP decoded alone (ffmpeg)" "$g"
for kind in range:"range of the MP4" ts:"range of the TS (no index)" \
            nocues:"range of the MKV without cues" nostss:"range of the MP4 without stss"; do
  name="${kind%%:*}"; label="${kind#*:}"
  printf '%-34s %8.2f %8s  %s\n' "$label" "$(median "$work/$name.times" 1)" \
    "$(count "$work/out_$name.mp4")" "$(frames "$work/out_$name.mp4")"
done
r="$(median "$work/range.times" 1)"
verdict="$(echo "$r <= $s + $g" | bc)"
echo "target: range <= 10 s source + one GOP's decoding: $r <= $s + $g:" \
  "$([ "$verdict" = 1 ] && echo met || echo MISSED)"
