#!/usr/bin/env bash
# Builds a fuzz target with clang, makes a seed corpus of small container files and fuzzes
# for FUZZ_SECONDS (default 60). The target is the first argument: "decoder" (the default:
# container files through the decoder and the converter) or "audio" (container files whose
# audio packets go through the audio carrier; each input's first byte chooses copy, AAC or
# auto and the output container). A crash leaves its input in build-fuzz/artifacts-TARGET
# and makes the script fail; keep such inputs in tests/fuzz/regressions (the decoder's) or
# tests/fuzz/audio-regressions once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
target="${1:-decoder}"
case "$target" in
  decoder|audio) ;;
  *) echo "usage: $0 [decoder|audio]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANDREL_FUZZ=ON "-DVANDREL_SANITIZE=address;undefined" -DVANDREL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${target}_fuzzer"

corpus="$build/corpus-$target"
artifacts="$build/artifacts-$target"
[ "$target" = decoder ] && corpus="$build/corpus" && artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
if [ "$target" = audio ]; then
  # part NAME START SOUND-SOURCE CODEC-ARGS...: a short MPEG-TS stretch (PART_SECONDS long)
  part() {
    local name="$1" start="$2" sound="$3"
    shift 3
    ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=32x32:rate=5 -f lavfi -i "$sound" \
      -t "${PART_SECONDS:-0.3}" -c:v mpeg2video "$@" -output_ts_offset "$start" -f mpegts \
      "$build/$name"
  }
  # aseed NAME CHOICE PARTS...: the parts joined, after the byte that picks mode and container
  aseed() {
    local name="$1" choice="$2"
    shift 2
    [ -s "$corpus/$name" ] && return 0
    { printf "\\x$choice"; for p in "$@"; do cat "$build/$p"; done; } > "$corpus/$name"
  }
  stereo="aevalsrc=sin(2*PI*1000*t):s=48000:c=stereo"
  mono="aevalsrc=sin(2*PI*500*t):s=22050:c=mono"
  surround="aevalsrc=sin(2*PI*1000*t):s=48000:c=5.1"
  part aac2.ts 1 "$stereo" -c:a aac
  part aac1.ts 1.6 "$mono" -c:a aac
  part aacjump.ts 70 "$stereo" -c:a aac
  part ac36.ts 1 "$surround" -c:a ac3
  part ac32.ts 1.6 "$stereo" -c:a ac3
  part mp22.ts 1 "$stereo" -c:a mp2
  part mp21.ts 1.6 "aevalsrc=sin(2*PI*500*t):s=48000:c=mono" -c:a mp2
  PART_SECONDS=0.1 part pcm16.ts 1 "$stereo" -c:a s302m -strict -2 -sample_fmt s16
  PART_SECONDS=0.1 part pcm24.ts 1.1 "$stereo" -c:a s302m -strict -2 -sample_fmt s32
  aseed rate-aac.ts 00 aac2.ts aac1.ts
  aseed rate-aac-auto.ts 04 aac2.ts aac1.ts aacjump.ts
  aseed ac3-flv.ts 02 ac36.ts ac32.ts
  aseed ac3-copy.ts 07 ac36.ts aacjump.ts ac32.ts
  aseed mp2.ts 05 mp22.ts mp21.ts
  aseed pcm.ts 01 pcm16.ts pcm24.ts
  [ -s "$corpus/flac.mkv" ] || { printf '\x03'; ffmpeg -nostdin -v error -f lavfi \
    -i "aevalsrc=sin(2*PI*1000*t):s=44100:c=7.1" -t 0.3 -c:a flac -f matroska -; } \
    > "$corpus/flac.mkv"
  [ -s "$corpus/vorbis.ogg" ] || { printf '\x04'; ffmpeg -nostdin -v error -f lavfi \
    -i "aevalsrc=sin(2*PI*1000*t):s=32000:c=stereo" -t 0.5 -c:a libvorbis -f ogg -; } \
    > "$corpus/vorbis.ogg" 2>/dev/null || true
fi
seed() {  # seed NAME ffmpeg-output-args...
  local name="$1"
  shift
  [ -s "$corpus/$name" ] || ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=64x48:rate=10 \
    -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.5 "$@" "$corpus/$name"
}
if [ "$target" = decoder ]; then
  seed h264.mp4 -c:v libx264 -bf 2 -c:a aac -f mp4
  seed h264.mkv -c:v libx264 -pix_fmt yuv422p -an -f matroska
  seed mpeg4.avi -c:v mpeg4 -an -f avi
  seed mjpeg.mov -c:v mjpeg -an -f mov
  seed mpeg2.ts -c:v mpeg2video -flags +ilme+ildct -c:a mp2 -f mpegts
  seed flv.flv -c:v flv -an -f flv
  seed rawvideo.nut -c:v rawvideo -pix_fmt nv12 -an -f nut
  seed vp8.webm -c:v libvpx -an -f webm 2>/dev/null || true
fi

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export ORVANE_LOG_LEVEL=0  # failures of mutated inputs are expected; keep the run fast
"$build/bin/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
  -timeout=20 -artifact_prefix="$artifacts/" "$corpus" 2>&1 | tail -n 25
