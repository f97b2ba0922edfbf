#!/usr/bin/env bash
# Builds the decoder fuzz target with clang, makes a seed corpus of small container files
# and fuzzes for FUZZ_SECONDS (default 60). A crash leaves its input in build-fuzz/artifacts
# and makes the script fail; keep such inputs in tests/fuzz/regressions once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANDREL_FUZZ=ON "-DVANDREL_SANITIZE=address;undefined" -DVANDREL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target decoder_fuzzer

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
seed() {  # seed NAME ffmpeg-output-args...
  local name="$1"
  shift
  [ -s "$corpus/$name" ] || ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=64x48:rate=10 \
    -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.5 "$@" "$corpus/$name"
}
seed h264.mp4 -c:v libx264 -bf 2 -c:a aac -f mp4
seed h264.mkv -c:v libx264 -pix_fmt yuv422p -an -f matroska
seed mpeg4.avi -c:v mpeg4 -an -f avi
seed mjpeg.mov -c:v mjpeg -an -f mov
seed mpeg2.ts -c:v mpeg2video -flags +ilme+ildct -c:a mp2 -f mpegts
seed flv.flv -c:v flv -an -f flv
seed rawvideo.nut -c:v rawvideo -pix_fmt nv12 -an -f nut
seed vp8.webm -c:v libvpx -an -f webm 2>/dev/null || true

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export ORVANE_LOG_LEVEL=0  # failures of mutated inputs are expected; keep the run fast
"$build/bin/decoder_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
  -timeout=20 -artifact_prefix="$artifacts/" "$corpus" 2>&1 | tail -n 25
