#!/usr/bin/env bash
# Shows Vandrel at work. Installs what is missing (Debian 12, as root), builds the vandrel
# command, makes a 10 s sample clip with sound, transcodes it with the progress bar and
# prints what ffprobe says of the result.
#
#   scripts/demo.sh                              the sample clip
#   scripts/demo.sh [options] INPUT OUTPUT       your own file, with vandrel's options
#
# BUILD_DIR names the build folder (default: build, inside the source tree).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/deps.sh"
ensure_packages

build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
echo "== building the vandrel command in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(--target vandrel_cli)
# The encoder library is loaded at run time, so nothing links it: build it by name.
[ -n "$(ls "$here"/nvcuvenc/*.cpp 2>/dev/null)" ] && targets+=(--target nvcuvenc)
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >/dev/null
vandrel="$build/bin/vandrel"

describe() {
  echo "== what ffprobe says of $1"
  ffprobe -v error -hide_banner \
    -show_entries format=format_name,duration,size,bit_rate:stream=index,codec_type,codec_name,profile,width,height,sample_aspect_ratio,display_aspect_ratio,avg_frame_rate,nb_frames \
    -of default=noprint_wrappers=0 "$1"
}

if [ "$#" -gt 0 ]; then
  # The user's own file: every argument goes to vandrel exactly as given.
  status=0
  "$vandrel" "$@" || status=$?
  output="${*: -1}"
  if [ "$status" -eq 0 ] && [ -f "$output" ]; then describe "$output"; fi
  exit "$status"
fi

demo="$build/demo"
mkdir -p "$demo"
sample="$demo/sample.mkv"
result="$demo/sample.mp4"
echo "== making a 10 s sample clip with sound: $sample"
ffmpeg -nostdin -y -v error \
  -f lavfi -i "testsrc2=size=1280x720:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 10 -c:v mpeg4 -q:v 3 -c:a aac "$sample"
echo "== transcoding it to H.264"
"$vandrel" "$sample" "$result"
describe "$result"
echo "== done: play it with: ffplay $result"
