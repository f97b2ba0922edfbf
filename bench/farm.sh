#!/usr/bin/env bash
# One long source split into ranges on a Slurm cluster of this machine and joined, against
# the same source as one job: wall times, the scheduler's own overhead, and the checks of
# the joined file (pictures and times against the source, decode complaints, PSNR against
# the single job's, the sound in sync at every flash). See bench/README.md. Not part of the
# suite; needs root (the cluster's daemons).
#
#   bench/farm.sh [BUILD_DIR] [SECONDS] [RANGES] [CPUS_PER_TASK] [THREADS]
#
# Defaults: build, 600 s of 1920x1080 at 25 pictures/s (a white flash and a beep every
# second over testsrc2, key pictures every 2 s, B pictures, AAC), 8 ranges, 2 CPUs a task,
# each range transcoded with the threads of the single job (vandrel-farm --threads: the
# node's CPUs; libx264's rate at a given quality grows with its thread count). The single
# job runs with the CPUs the cluster's node has. Inputs are made in
# $VANDREL_BENCH_DIR when set (and kept), else in a temporary folder. VANDREL_CHECK_TOOLS
# names a folder with timing.py (picture times against a source) and avsync.py (flashes
# against beeps); without it those two checks are left out.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-600}" ranges="${3:-8}" cpus="${4:-2}" threads="${5:-$(nproc)}"
vandrel="$build/bin/vandrel"
# timing.py SRC OUT and avsync.py FILE, output checks kept outside this tree.
tools="${VANDREL_CHECK_TOOLS:-}"
[ -x "$vandrel" ] || { echo "build vandrel first ($vandrel)" >&2; exit 2; }
if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"
fi
cluster="$work/cluster"
cleanup() {
  "$here/scripts/slurm/local-cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
  [ -n "${VANDREL_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

source="$work/long_${seconds}s_1080p25.mp4"
[ -s "$source" ] || ffmpeg -nostdin -v error -y \
  -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$seconds,drawbox=color=white:t=fill:enable='lt(mod(t\,1)\,0.04)'" \
  -f lavfi -i "aevalsrc='if(lt(mod(t\,1)\,0.05)\,sin(2*PI*1000*t)\,0)':s=48000:d=$seconds" \
  -c:v libx264 -preset ultrafast -g 50 -bf 2 -c:a aac "$source"

eval "$("$here/scripts/slurm/local-cluster.sh" start "$cluster")"
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.1f}')"; }

# The scheduler alone: the same shape of work (an array of RANGES tasks, then a task that
# depends on them) doing nothing.
t0="$(now)"
array="$(sbatch --parsable --array=0-$((ranges - 1)) -c "$cpus" -o /dev/null --wrap true)"
sbatch --parsable --dependency=afterok:"$array" -o /dev/null --wrap true >/dev/null
while [ -n "$(squeue -h -o %i)" ]; do sleep 0.2; done
t1="$(now)"
overhead="$(elapsed "$t0" "$t1")"

t0="$(now)"
"$vandrel" -q -y "$source" "$work/single.mp4"
t1="$(now)"
single="$(elapsed "$t0" "$t1")"

t0="$(now)"
python3 "$here/scripts/slurm/vandrel-farm" --vandrel "$vandrel" --cpus-per-task "$cpus" \
  --threads "$threads" \
  --segments "$ranges" "$source" -o "$work/joined.mp4" 2>"$work/farm.err" ||
  { cat "$work/farm.err"; exit 1; }
t1="$(now)"
farm="$(elapsed "$t0" "$t1")"

# PSNR-Y of an output against the source, scaled to the output's size (a multiple of 16).
psnr() {
  local size
  size="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$1")"
  ffmpeg -nostdin -v info -i "$1" -i "$source" \
    -lavfi "[0:v]setpts=N/TB[a];[1:v]scale=size=$size,setpts=N/TB[b];[a][b]psnr" -an -f null - 2>&1 |
    sed -n 's/.* y:\([0-9.inf]*\) .*/\1/p' | tail -n 1
}
pictures() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1"
}
echo "source: $seconds s of 1920x1080 at 25/s, $ranges ranges, $cpus CPUs a task (threads of $threads), node of $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "single job wall s: $single"
echo "farm wall s (plan, $ranges range tasks, join): $farm"
echo "scheduler alone (empty array + dependent task) wall s: $overhead"
echo "pictures: source $(pictures "$source"), joined $(pictures "$work/joined.mp4"), single $(pictures "$work/single.mp4")"
echo "joined decode complaints: $(ffmpeg -nostdin -v error -i "$work/joined.mp4" -f null - 2>&1 | wc -l)"
echo "joined PSNR-Y dB: $(psnr "$work/joined.mp4")  single: $(psnr "$work/single.mp4")"
if [ -n "$tools" ]; then
  echo "joined timing: $(python3 "$tools/timing.py" "$source" "$work/joined.mp4")"
  echo "single timing: $(python3 "$tools/timing.py" "$source" "$work/single.mp4")"
  echo "joined sync: $(python3 "$tools/avsync.py" "$work/joined.mp4")"
  echo "single sync: $(python3 "$tools/avsync.py" "$work/single.mp4")"
fi
grep -E "^(input|.* s  |join)" "$work/farm.err" || true
