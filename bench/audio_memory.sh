#!/usr/bin/env bash
# Peak memory of a transcode whose sound outlasts its pictures by an hour, against the same
# pictures with sound as long as they are. See bench/README.md. Not part of the test suite.
#
#   bench/audio_memory.sh [BUILD_DIR]
#
# BUILD_DIR (default: build) must hold bin/vandrel. The inputs (2 s of pictures with 2 s,
# and with 3602 s, of 48 kHz stereo 16-bit PCM: 700 MB) are made in a scratch folder
# ($VANDREL_BENCH_DIR if set, else a temporary one that is removed at the end). Each input
# goes through the default audio (auto: encoded to AAC into MP4, copied into Matroska) and
# `--audio copy` into Matroska; the target is a peak within 20 MB of the short sound's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"
bench_build "${1:-build}"
bench_need ffmpeg
bench_need_time
bench_workdir
pictures="color=black:s=640x360:r=30:d=2,format=yuv420p"
for seconds in 2 3602; do
  input="$work/sound-$seconds.mkv"
  make_source "$input" -f lavfi -i "$pictures" \
    -f lavfi -i "anullsrc=r=48000:cl=stereo:d=$seconds" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -c:a pcm_s16le
done
# peak_kb INPUT OUTPUT ARGS...: the command's peak resident memory, in kB.
peak_kb() {
  local input="$1" output="$2"
  shift 2
  rm -f "$work/peak.times"
  timed "$work/peak.times" "$vandrel" -q -y "$@" "$input" "$output"
  cut -d' ' -f3 "$work/peak.times"
}
status=0
printf '%-26s %12s %12s %10s\n' "run" "2 s sound" "1 h sound" "more"
for run in "auto mp4" "auto mkv" "copy mkv"; do
  # shellcheck disable=SC2086  # "WHAT CONTAINER", split on purpose
  set -- $run
  short=$(peak_kb "$work/sound-2.mkv" "$work/out-short.$2" --audio "$1")
  long=$(peak_kb "$work/sound-3602.mkv" "$work/out-long.$2" --audio "$1")
  more=$(((long - short) / 1024))
  printf '%-26s %9d MB %9d MB %7d MB\n' "--audio $1 into $2" $((short / 1024)) $((long / 1024)) "$more"
  [ "$more" -le 20 ] || status=1
done
[ "$status" -eq 0 ] && echo "target met: every peak within 20 MB" || echo "target missed"
exit "$status"
