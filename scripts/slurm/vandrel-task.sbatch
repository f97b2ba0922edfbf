#!/usr/bin/env bash
# One task of a vandrel-farm run: one line of the run's manifest, run as an element of a
# Slurm array job (or as a single job: line 0).
#
#   sbatch --array=0-N vandrel-task.sbatch MANIFEST WORK VANDREL
#
# MANIFEST has one line per task, its fields separated by tabs: the task's OUTPUT, then the
# arguments of VANDREL, one of which is @OUTPUT@. The task runs VANDREL with @OUTPUT@
# replaced by a file of its own in the run's folder WORK (on the same file system as
# OUTPUT), and only when VANDREL succeeds renames that file to OUTPUT: an output is there
# only when complete, also when the task is cancelled, pre-empted or killed. VANDREL's JSON
# result goes to WORK/result-INDEX.json (written whole, by rename), its messages to the
# task's log. The threads of the transcode follow the CPUs Slurm gave the task.
#
# Exit status: VANDREL's, or 128 + the signal that stopped the task.
#SBATCH --requeue
#SBATCH --open-mode=append
set -u

manifest="$1" work="$2" vandrel="$3"
index="${SLURM_ARRAY_TASK_ID:-0}"

line="$(sed -n "$((index + 1))p" "$manifest")"
if [ -z "$line" ]; then
  echo "vandrel-task: no line $index in $manifest" >&2
  exit 2
fi
IFS=$'\t' read -r -a fields <<<"$line"
output="${fields[0]}"
name="$(basename "$output")"
partial="$work/partial-$index-$name"
args=()
for arg in "${fields[@]:1}"; do
  [ "$arg" = @OUTPUT@ ] && arg="$partial"
  args+=("$arg")
done

export VANDREL_THREADS="${SLURM_CPUS_PER_TASK:-1}"
echo "vandrel-task $index on $(hostname) (restart ${SLURM_RESTART_COUNT:-0}): $output" >&2

child=
stopped() {
  # A scancel or a pre-emption: the transcode closes what it wrote, which is not kept.
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child"
  rm -f "$partial" "$work/result-$index.json.tmp"
  exit $((128 + $1))
}
trap 'stopped 15' TERM
trap 'stopped 2' INT

"$vandrel" "${args[@]}" >"$work/result-$index.json.tmp" &
child=$!
wait "$child"
status=$?
child=
if [ "$status" -eq 0 ] && [ -s "$partial" ]; then
  mv -f "$partial" "$output" || status=1
else
  rm -f "$partial"
fi
mv -f "$work/result-$index.json.tmp" "$work/result-$index.json"
exit "$status"
