#!/usr/bin/env bash
# One task of a vandrel-farm run: one line of the run's manifest, run as an element of a
# Slurm array job (or as a single job: line 0).
#
#   sbatch --array=0-N vandrel-task.sbatch MANIFEST WORK VANDREL
#
# MANIFEST has one line per task, its fields separated by tabs: the task's OUTPUT, then the
# arguments of VANDREL, one of which is @OUTPUT@. The task runs VANDREL with @OUTPUT@
# replaced by a file of its own in the run's folder WORK (on the same file system as
# OUTPUT; one per run of the task, so a run Slurm requeued never shares it with one that
# was given up for lost), and only when VANDREL succeeds renames that file to OUTPUT: an
# output is there only when complete, also when the task is cancelled, pre-empted or
# killed. VANDREL's JSON result goes to WORK/MANIFEST-result-INDEX.json (MANIFEST's name
# without .tsv; written whole, by rename), its messages to the task's log. The threads of
# the transcode follow the CPUs Slurm gave the task, or VANDREL_FARM_THREADS when set.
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
# A run of its own (the job and Slurm's restart count): a run on a node that the controller
# gave up for dead may still be writing while the task runs again elsewhere.
run="${SLURM_JOB_ID:-0}.${SLURM_RESTART_COUNT:-0}"
partial="$work/partial-$index-$run-$name"
# One result per line of a manifest: the driver runs a task again from another manifest.
results="$work/$(basename "$manifest" .tsv)-result-$index.json"
result="$results.$run.tmp"
args=()
for arg in "${fields[@]:1}"; do
  [ "$arg" = @OUTPUT@ ] && arg="$partial"
  args+=("$arg")
done

# The driver's --threads, else the task's CPUs.
export VANDREL_THREADS="${VANDREL_FARM_THREADS:-${SLURM_CPUS_PER_TASK:-1}}"
echo "vandrel-task $index on $(hostname) (restart ${SLURM_RESTART_COUNT:-0}): $output" >&2

child=
stopped() {
  # A scancel or a pre-emption: the transcode closes what it wrote, which is not kept.
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child"
  rm -f "$partial" "$result"
  exit $((128 + $1))
}
trap 'stopped 15' TERM
trap 'stopped 2' INT

"$vandrel" "${args[@]}" >"$result" &
child=$!
wait "$child"
status=$?
child=
if [ "$status" -eq 0 ] && [ -s "$partial" ]; then
  mv -f "$partial" "$output" || status=1
else
  rm -f "$partial"
fi
mv -f "$result" "$results"
exit "$status"
