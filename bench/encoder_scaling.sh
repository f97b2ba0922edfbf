#!/usr/bin/env bash
# How many CPUs one encoder keeps busy: one stream of the vandrel command (--parallel off,
# every other setting at its default but the preset) on the first N CPUs (taskset), for a
# few picture sizes and presets. This is what a segment worker of `--parallel auto` gets:
# a slice of the CPUs that its decoder's and encoder's threads are sized from.
# See bench/README.md. Not part of the suite.
#
#   bench/encoder_scaling.sh [--cpus LIST] [--sizes LIST] [--presets LIST] [--seconds S]
#                            [--clip grain|clean] [--repeats R] [BUILD_DIR]
#
# Defaults: --cpus 4,8,15 (capped at the CPUs allowed), --sizes 1024x576,1280x720,
# 1920x1080,3840x2160, --presets veryfast,medium, --seconds 10, --clip grain (testsrc2 with
# temporal noise, see make_clip_grain), --repeats 1 (the fastest run counts: on a shared
# machine it is the one that other work disturbed least). Prints per run the wall and
# CPU seconds, the CPUs kept busy (CPU s / wall) and their share of N, then per size and
# preset the serial share s of the model busy(N) = N / (1 + s (N - 1)) fitted to the runs
# (least squares on 1/busy), the most CPUs it keeps busy (1/s) and the largest N that it
# keeps at least 85 % busy (1 + 0.15 / (0.85 s)). The load average goes with every row.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"

cpus="4,8,15" sizes="1024x576,1280x720,1920x1080,3840x2160" presets="veryfast,medium"
seconds=10 clip=grain repeats=1
bench_options cpus sizes presets seconds clip repeats -- "$@"
set -- "${bench_args[@]}"
case "$clip" in grain | clean) ;; *) echo "--clip grain or clean" >&2; exit 2 ;; esac
bench_build "${1:-build}"
bench_need ffmpeg ffprobe python3 taskset
bench_need_time
bench_workdir

allowed="$(nproc)"
echo "$(machine), $allowed allowed; $seconds s of each size at 30/s ($clip clip);" \
  "fastest of $repeats run(s); vandrel at $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "| lines | preset | CPUs | wall s | CPU s | CPUs busy | share | load |"
echo "|---|---|---|---|---|---|---|---|"
fits="$work/scaling.fits"
: >"$fits"
for size in ${sizes//,/ }; do
  source="$work/${clip}_${size}_${seconds}s.mp4"
  "make_clip_$clip" "$source" "$seconds" "$size"
  cat "$source" >/dev/null  # into the page cache before anything is timed
  for preset in ${presets//,/ }; do
    points="$work/scaling.points"
    : >"$points"
    for n in ${cpus//,/ }; do
      [ "$n" -le "$allowed" ] || n="$allowed"
      times="$work/scaling_${size}_${preset}_$n.times"
      rm -f "$times"
      load="$(cut -d' ' -f1 /proc/loadavg)"
      for _ in $(seq "$repeats"); do
        timed "$times" taskset -c "$(first_cpus "$n")" "$vandrel" -q -y --audio none \
          --parallel off --preset "$preset" "$source" "$work/scaling.mp4"
      done
      # The fastest run: the one other work on the machine disturbed least.
      read -r wall cpu _ < <(sort -g "$times" | head -n 1)
      echo "$n $wall $cpu" >>"$points"
      awk -v h="${size#*x}" -v p="$preset" -v n="$n" -v w="$wall" -v c="$cpu" -v l="$load" \
        'BEGIN { printf "| %s | %s | %d | %.2f | %.1f | %.2f | %.0f %% | %s |\n",
                 h, p, n, w, c, c / w, 100 * c / (w * n), l }'
    done
    # busy(N) = N / (1 + s (N - 1))  <=>  N / busy - 1 = s (N - 1): least squares through 0.
    awk -v h="${size#*x}" -v p="$preset" '{ x = $1 - 1; y = $1 * $2 / $3 - 1; sxy += x * y;
      sxx += x * x } END { s = sxx > 0 ? sxy / sxx : 0; if (s < 1e-3) s = 1e-3
      printf "| %s | %s | %.3f | %.1f | %.1f |\n", h, p, s, 1 / s, 1 + 0.15 / (0.85 * s) }' \
      "$points" >>"$fits"
  done
done
echo
echo "model busy(N) = N / (1 + s (N - 1)), fitted per size and preset:"
echo "| lines | preset | serial share s | most CPUs busy (1/s) | N kept 85 % busy |"
echo "|---|---|---|---|---|"
cat "$fits"
echo "load average after: $(load_average)"
