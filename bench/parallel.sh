#!/usr/bin/env bash
# One source on every core: the vandrel command's parallel segments (--parallel auto, every
# other setting at the command's defaults, which are ffmpeg's libx264 settings) against
# ffmpeg's libx264 (-preset veryfast -crf 23) at the same size, and against one stream of
# the command (--parallel off). See bench/README.md. Not part of the suite.
#
#   bench/parallel.sh [--modes LIST] [--seconds S] [--workers LIST] [BUILD_DIR]
#
# --modes, a comma-separated list (default all, in this order):
#   1080p   S s (default 60) of 1920x1080 with film grain, all CPUs
#   2160p   S s of 3840x2160 with film grain, all CPUs
#   clean   S s of 1920x1080 without grain (testsrc2 alone), all CPUs
#   cpus    the 1080p clip on 2 and on 7 CPUs (taskset), vandrel against ffmpeg alone
# --workers N,M,... adds to the modes at all CPUs a row of `vandrel --parallel N` for each,
# to see where more workers stop paying. Each run is made once (a run of 60 s of 2160p is long enough to average the noise out of
# its wall time); its row gives the wall and CPU seconds (user + system), the cores kept
# busy (CPU s / (wall x CPUs)), the peak resident memory, the output's size, PSNR-Y against
# the source (pictures paired by their order), the load average at its start and, for
# vandrel, the plan (segments and workers, from the library's log). Then the targets with
# met / MISSED; the script exits 1 when one was missed. Sources are made in
# $VANDREL_BENCH_DIR when set (and kept), else in a temporary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
. "$here/common.sh"

modes="1080p,2160p,clean,cpus" seconds=60 workers=""
bench_options modes seconds workers -- "$@"
set -- "${bench_args[@]}"
bench_build "${1:-build}"
bench_need ffmpeg ffprobe python3 taskset
bench_need_time
bench_workdir
cores="$(nproc)"
missed=0

# run NAME CPUS OUT COMMAND...: one timed run on the first CPUS CPUs (all: no taskset);
# its figures go to $work/NAME.row as "wall cpu peak_kb cpus load plan".
run() {
  local name="$1" cpus="$2" out="$3"
  shift 3
  local pin=() load plan="-"
  [ "$cpus" -eq "$cores" ] || pin=(taskset -c "$(first_cpus "$cpus")")
  rm -f "$work/$name.times" "$work/library.log"
  load="$(cut -d' ' -f1 /proc/loadavg)"
  ORVANE_LOG_LEVEL=6 ORVANE_LOG_FILE="$work/library.log" timed "$work/$name.times" \
    "${pin[@]}" "$@"
  if [ -s "$work/library.log" ]; then
    plan="$(grep -o -m1 -E 'Parallel: [0-9]+ segments on [0-9]+ workers|One stream: .*' \
      "$work/library.log" | sed 's/^Parallel: //; s/^One stream: .*: /one stream: /')" ||
      plan="one stream"
  fi
  echo "$(cat "$work/$name.times") $cpus $load ${plan// /_}" >"$work/$name.row"
  mv "$out" "$work/$name.out.mp4"
}

# psnr_rows SOURCE NAME...: PSNR-Y of each run's output (untimed), the source decoded once.
psnr_rows() {
  local source="$1" name outs=()
  shift
  for name in "$@"; do outs+=("$work/$name.out.mp4"); done
  local values
  mapfile -t values < <(psnr_y_each "$source" "${outs[@]}")
  for name in "$@"; do
    echo "${values[0]:--}" >"$work/$name.psnr"
    values=("${values[@]:1}")
  done
}

# table NAME:LABEL...: the rows of those runs.
table() {
  local item name label
  echo "| run | CPUs | wall s | CPU s | cores busy | peak MB | size MB | PSNR-Y dB | load | plan |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for item in "$@"; do
    name="${item%%:*}" label="${item#*:}"
    read -r wall cpu peak cpus load plan <"$work/$name.row"
    awk -v l="$label" -v w="$wall" -v c="$cpu" -v m="$peak" -v n="$cpus" -v la="$load" \
      -v p="${plan//_/ }" -v b="$(stat -c %s "$work/$name.out.mp4")" \
      -v q="$(cat "$work/$name.psnr" 2>/dev/null || echo -)" \
      'BEGIN { if (q != "-") q = sprintf("%.3f", q)
               printf "| %s | %d | %.2f | %.1f | %.0f %% | %.0f | %.2f | %s | %s | %s |\n",
               l, n, w, c, 100 * c / (w * n), m / 1024, b / 1e6, q, la, p }'
  done
}

# check WHAT VALUE OP LIMIT FORMAT: one target, met or MISSED.
check() {
  local verdict
  verdict="$(awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {
    ok = op == "<=" ? v <= l + 1e-9 : v >= l - 1e-9; print ok ? "met" : "MISSED" }')"
  [ "$verdict" = met ] || missed=1
  # shellcheck disable=SC2059  # the format is the caller's
  printf "  %-34s $5 (%s %s): %s\n" "$1" "$2" "$3" "$4" "$verdict"
}

# targets NAME REFERENCE WALL_LIMIT [all]: NAME's run against REFERENCE's; with `all` the
# targets of a run at all CPUs (busy cores, memory, PSNR, size) besides wall and CPU.
targets() {
  local name="$1" ref="$2" limit="$3" all="${4:-}"
  local w c m n wr cr mr
  read -r w c m n _ <"$work/$name.row"
  read -r wr cr mr _ <"$work/$ref.row"
  echo "$name against $ref:"
  check "wall time ratio" "$(ratio "$w" "$wr")" "<=" "$limit" "%s"
  if [ -z "$all" ]; then
    check "CPU seconds ratio" "$(ratio "$c" "$cr")" "<=" 1.0 "%s"
    return
  fi
  check "cores busy" "$(awk -v w="$w" -v c="$c" -v n="$n" 'BEGIN { printf "%.3f", c / (w * n) }')" \
    ">=" 0.85 "%s"
  check "peak memory ratio" "$(ratio "$m" "$mr")" "<=" 1.0 "%s"
  check "PSNR-Y difference, dB" \
    "$(awk -v a="$(cat "$work/$name.psnr")" -v b="$(cat "$work/$ref.psnr")" \
      'BEGIN { printf "%+.3f", a - b }')" ">=" -0.1 "%s"
  check "size ratio" "$(ratio "$(stat -c %s "$work/$name.out.mp4")" \
    "$(stat -c %s "$work/$ref.out.mp4")")" "<=" 1.03 "%s"
}

ffmpeg_run() {  # NAME CPUS SOURCE
  run "$1" "$2" "$work/out.mp4" ffmpeg -nostdin -v error -y -i "$3" -an -c:v libx264 \
    -preset veryfast -crf 23 "$work/out.mp4"
}
vandrel_run() {  # NAME CPUS SOURCE PARALLEL [OPTION...]
  local name="$1" cpus="$2" source="$3" parallel="$4"
  shift 4
  run "$name" "$cpus" "$work/out.mp4" "$vandrel" -q -y --audio none --parallel "$parallel" \
    "$@" "$source" "$work/out.mp4"
}

# same_settings NAME REF: whether the two runs' outputs name the same x264 options.
same_settings() {
  if diff <(x264_options "$work/$1.out.mp4") <(x264_options "$work/$2.out.mp4") >/dev/null; then
    echo "x264 options of the two outputs: the same but for the thread counts"
  else
    echo "x264 options of the two outputs DIFFER:"
    diff <(x264_options "$work/$1.out.mp4") <(x264_options "$work/$2.out.mp4") || true
  fi
}

# all_cpus MODE SOURCE WALL_LIMIT: ffmpeg, one stream, auto and the --workers counts on
# every CPU.
all_cpus() {
  local mode="$1" source="$2" n
  local runs=("$mode.ffmpeg" "$mode.one" "$mode.auto")
  local rows=("$mode.ffmpeg:ffmpeg libx264 -preset veryfast -crf 23"
              "$mode.one:vandrel --parallel off" "$mode.auto:vandrel --parallel auto")
  cat "$source" >/dev/null
  ffmpeg_run "$mode.ffmpeg" "$cores" "$source"
  vandrel_run "$mode.one" "$cores" "$source" off
  vandrel_run "$mode.auto" "$cores" "$source" auto
  if [ "$mode" = 1080p ]; then
    # The command's key interval is 10 s of source (300 pictures at 30/s), x264's 250.
    vandrel_run "$mode.auto250" "$cores" "$source" auto --idr-period 250
    runs+=("$mode.auto250")
    rows+=("$mode.auto250:vandrel --parallel auto --idr-period 250")
  fi
  for n in ${workers//,/ }; do
    vandrel_run "$mode.w$n" "$cores" "$source" "$n"
    runs+=("$mode.w$n")
    rows+=("$mode.w$n:vandrel --parallel $n")
  done
  psnr_rows "$source" "${runs[@]}"
  echo
  echo "== $mode: $(video_size "$source"), $seconds s at 30/s; $cores CPUs"
  table "${rows[@]}"
  targets "$mode.auto" "$mode.ffmpeg" "$3" all
  if [ -s "$work/$mode.auto250.row" ]; then
    same_settings "$mode.auto250" "$mode.ffmpeg"
    targets "$mode.auto250" "$mode.ffmpeg" "$3" all
  fi
}

echo "$(machine), $cores allowed; vandrel at" \
  "$(git -C "$here" log -1 --format='%h %cd' --date=format:'%Y-%m-%d %H:%M' 2>/dev/null || echo '?');" \
  "load average at the start: $(load_average)"
grain1080="$work/grain_1920x1080_${seconds}s.mp4"
rm -f "$work"/*.row "$work"/*.psnr "$work"/*.out.mp4
for mode in ${modes//,/ }; do
  case "$mode" in
    1080p)
      make_clip_grain "$grain1080" "$seconds" 1920x1080
      all_cpus 1080p "$grain1080" 0.75 ;;
    2160p)
      make_clip_grain "$work/grain_3840x2160_${seconds}s.mp4" "$seconds" 3840x2160
      all_cpus 2160p "$work/grain_3840x2160_${seconds}s.mp4" 0.8 ;;
    clean)
      make_clip_clean "$work/clean_1920x1080_${seconds}s.mp4" "$seconds" 1920x1080
      all_cpus clean "$work/clean_1920x1080_${seconds}s.mp4" 0.5 ;;
    cpus)
      make_clip_grain "$grain1080" "$seconds" 1920x1080
      cat "$grain1080" >/dev/null
      for n in 2 7; do
        [ "$n" -le "$cores" ] || continue
        ffmpeg_run "cpus$n.ffmpeg" "$n" "$grain1080"
        # At equal settings: x264's key interval (250 pictures) rather than 10 s of source.
        vandrel_run "cpus$n.auto" "$n" "$grain1080" auto --idr-period 250
      done
      for n in 2 7; do
        [ -s "$work/cpus$n.auto.row" ] || continue
        echo
        echo "== $n CPUs: 1920x1080 with grain, $seconds s at 30/s (PSNR left out)"
        table "cpus$n.ffmpeg:ffmpeg libx264 -preset veryfast -crf 23" \
          "cpus$n.auto:vandrel --parallel auto --idr-period 250"
        same_settings "cpus$n.auto" "cpus$n.ffmpeg"
        targets "cpus$n.auto" "cpus$n.ffmpeg" 1.0
      done ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
done
echo
echo "load average at the end: $(load_average)"
exit "$missed"
