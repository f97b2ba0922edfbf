#!/usr/bin/env bash
# 1080p encode throughput: libnvcuvenc.so.1 (through nvcuvenc_bench) against
# `ffmpeg -c:v libx264` with the same preset, B pictures and rates, on the same raw
# pictures read from the same file. Each run is timed as a whole process, best of RUNS.
# The ratio is library fps / ffmpeg fps; the target is at least 0.95.
#
#   bench/nvcuvenc/run_bench.sh [BUILD_DIR] [FRAMES] [RUNS]
set -euo pipefail
build="${1:-build}"
frames="${2:-300}"
runs="${3:-5}"
bench="$build/bin/nvcuvenc_bench"
[ -x "$bench" ] || { echo "build nvcuvenc_bench first ($bench)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
raw="$work/1080p.yuv"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
  -pix_fmt yuv420p -f rawvideo "$raw"

# seconds COMMAND...: wall time of one run.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# compare NAME P_INTERVAL AVG PEAK FFMPEG_RATE_ARGS...: runs the two in turn, RUNS times,
# so that both see the same load on a shared machine; keeps the best of each.
compare() {
  local name="$1" pinterval="$2" avg="$3" peak="$4"
  shift 4
  local lib="" ff=""
  for _ in $(seq "$runs"); do
    lib=$(min "$lib" "$(seconds "$bench" "$raw" 1920 1080 "$pinterval" "$avg" "$peak")")
    ff=$(min "$ff" "$(seconds ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p \
      -s 1920x1080 -r 25 -i "$raw" -c:v libx264 -preset veryfast -bf $((pinterval - 1)) "$@" \
      -f null -)")
  done
  printf '%-30s library %7.2f fps   ffmpeg %7.2f fps   ratio %.3f\n' "$name" \
    "$(echo "$frames / $lib" | bc -l)" "$(echo "$frames / $ff" | bc -l)" \
    "$(echo "$ff / $lib" | bc -l)"
}

echo "1920x1080, $frames pictures, best of $runs, $(nproc) cores"
compare "crf 23, no B" 1 0 0 -crf 23
compare "crf 23, 2 B" 3 0 0 -crf 23
compare "5 Mb/s avg, 8 Mb/s peak, 2 B" 3 5000000 8000000 -b:v 5000000 -maxrate 8000000 -bufsize 8000000
