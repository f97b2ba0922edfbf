#!/usr/bin/env bash
# vandrel-farm on a Slurm cluster of this machine (scripts/slurm/local-cluster.sh, started
# and stopped here): a folder of mixed inputs gives what the local batch mode gives, every
# task completes on the cluster, a second run skips them all; a task killed by SIGKILL and
# one cancelled while it runs are run once more and their outputs are complete; an input
# that cannot be read fails alone, is not run twice, and sets the exit status. One source in
# ranges, one of them killed once, is joined into every picture of the source at its time.
#
#   farm_test.sh VANDREL SLURM_SCRIPTS_DIR
# Exit status 77 (a skip) where the machine cannot run the daemons.
set -euo pipefail
vandrel="$(realpath "$1")" slurm="$(realpath "$2")"
scratch="$(mktemp -d /tmp/vandrel-farm-test.XXXXXX)"
cluster="$scratch/cluster"
driver=
cleanup() {
  [ -z "$driver" ] || kill "$driver" 2>/dev/null || true
  "$slurm/local-cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

set +e
env="$("$slurm/local-cluster.sh" start "$cluster")"
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
  echo "SKIP: this machine cannot run the Slurm daemons (see above)"
  exit 77
fi
if [ "$rc" -ne 0 ]; then
  tail -n 20 "$cluster"/*.log "$cluster"/*.out 2>/dev/null || true
  fail "the local cluster did not start"
fi
eval "$env"

# 12 inputs of a second: MP4 with AAC, Matroska without sound, MPEG-TS with MP2; sizes and
# rates of several kinds.
mkdir "$scratch/in"
i=0
for format in "160x120:25" "176x144:30" "128x96:24" "320x180:50"; do
  size="${format%:*}" rate="${format#*:}"
  base="testsrc2=s=$size:r=$rate:d=1"
  ffmpeg -v error -f lavfi -i "$base" -f lavfi -i sine=d=1 -c:v libx264 -c:a aac \
    "$scratch/in/clip$i.mp4"
  ffmpeg -v error -f lavfi -i "$base" -c:v libx264 -bf 2 "$scratch/in/quiet$i.mkv"
  ffmpeg -v error -f lavfi -i "$base" -f lavfi -i sine=d=1 -c:v mpeg2video -c:a mp2 \
    "$scratch/in/broadcast$i.ts"
  i=$((i + 1))
done

# probe FILE: the stream types, the picture count and every picture's time.
probe() {
  ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$1" | tr '\n' ' '
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    sort -n | tr '\n' ' '
}

jobs_in() { scontrol -o show job 2>/dev/null | grep -c JobId= || true; }

farm=(python3 "$slurm/vandrel-farm" --vandrel "$vandrel" --cpus-per-task 1)

"${farm[@]}" "$scratch/in" -o "$scratch/farm" 2>"$scratch/run1.err" ||
  { cat "$scratch/run1.err"; fail "the farm run failed"; }
"$vandrel" -q "$scratch"/in/* -o "$scratch/local" || fail "the local batch failed"
for f in "$scratch"/in/*; do
  name="$(basename "${f%.*}").mp4"
  [ -f "$scratch/farm/$name" ] || fail "no $name from the farm"
  [ "$(probe "$scratch/farm/$name")" = "$(probe "$scratch/local/$name")" ] ||
    fail "$name differs from the local batch's: $(probe "$scratch/farm/$name") vs $(probe "$scratch/local/$name")"
done
grep -q "^input .* result .* time .* size" "$scratch/run1.err" || fail "no summary table"
[ "$(grep -c ': done: ' "$scratch/run1.err")" -eq 12 ] || fail "not 12 lines done"
completed="$(scontrol -o show job | grep -c 'JobState=COMPLETED')"
[ "$completed" -eq 12 ] && [ "$(jobs_in)" -eq 12 ] ||
  fail "$completed of $(jobs_in) tasks COMPLETED on the cluster, 12 expected"
[ -z "$(ls -A "$scratch/farm/.vandrel-farm")" ] || fail "the run's folder stayed"

"${farm[@]}" "$scratch/in" -o "$scratch/farm" 2>"$scratch/run2.err" || fail "the second run failed"
[ "$(grep -c ': skipped: ' "$scratch/run2.err")" -eq 12 ] || fail "not all 12 skipped"
[ "$(jobs_in)" -eq 12 ] || fail "the second run submitted work"

# A vandrel that kills itself by SIGKILL the first time it runs for the MKV input, sleeps
# like a long transcode the first time for the TS input (the test cancels that task), and
# leaves half a file for the unreadable input.
mkdir "$scratch/in2"
cp "$scratch/in/clip0.mp4" "$scratch/in/quiet0.mkv" "$scratch/in/broadcast0.ts" "$scratch/in2/"
echo "not a video" >"$scratch/in2/notes.mp4"
cat >"$scratch/flaky" <<FLAKY
#!/usr/bin/env bash
for a in "\$@"; do
  case "\$a" in
    */quiet0.mkv) mkdir "$scratch/killed" 2>/dev/null && kill -9 \$\$ ;;
    */broadcast0.ts) mkdir "$scratch/slept" 2>/dev/null && exec sleep 300 ;;
    # What a transcode that failed half-way leaves in its file.
    */notes.mp4) echo "half a file" >"\${@: -1}" ;;
  esac
done
exec "$vandrel" "\$@"
FLAKY
chmod +x "$scratch/flaky"
farm2=(python3 "$slurm/vandrel-farm" --vandrel "$scratch/flaky" --cpus-per-task 1)
"${farm2[@]}" "$scratch/in2" -o "$scratch/farm2" 2>"$scratch/run3.err" &
driver=$!
for ((t = 0; t < 600; t++)); do
  [ -d "$scratch/slept" ] && break
  sleep 0.1
done
[ -d "$scratch/slept" ] || fail "the sleeping task never ran"
# The running task of the first array is the sleeping one once the others have ended.
for ((t = 0; t < 600; t++)); do
  [ "$(squeue -h -t R -o '%i' | wc -l)" -eq 1 ] && break
  sleep 0.1
done
task="$(squeue -h -t R -o '%i')"
scancel "$task"
set +e
wait "$driver"
rc=$?
driver=
set -e
cat "$scratch/run3.err" >&2
[ "$rc" -eq 2 ] || fail "exit status $rc, not 2 (the unreadable input's)"
for name in clip0 quiet0 broadcast0; do
  [ "$(probe "$scratch/farm2/$name.mp4")" = "$(probe "$scratch/local/$name.mp4")" ] ||
    fail "$name.mp4 incomplete after the retry"
done
[ ! -e "$scratch/farm2/notes.mp4" ] || fail "an output for the unreadable input"
grep -q "quiet0.mkv: FAILED on the cluster.*running it once more" "$scratch/run3.err" ||
  fail "the killed task was not run again"
grep -q "broadcast0.ts: CANCELLED on the cluster.*running it once more" "$scratch/run3.err" ||
  fail "the cancelled task was not run again"
! grep -q "notes.mp4: .*running it once more" "$scratch/run3.err" ||
  fail "the unreadable input was run twice"
grep -q "notes.mp4  *failed: input could not be opened" "$scratch/run3.err" ||
  fail "the table does not say why notes.mp4 failed"
[ -z "$(find "$scratch/farm2" -maxdepth 1 -name '.*' ! -name .vandrel-farm)" ] ||
  fail "partial files beside the outputs"

# One source in ranges: 6 s with B pictures, a key picture every second, sound, and a
# container that starts before its first picture. The task of the second range is killed
# once; the join waits for it to succeed the second time. The node dies, as the controller
# sees it, while the third range runs: Slurm requeues that task alone and the first range's
# finished work stays.
printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=6000\ntitle=Two\n' \
  >"$scratch/chapters.txt"
ffmpeg -v error -f lavfi -i testsrc2=s=320x180:r=25:d=6 -f lavfi -i sine=d=6 \
  -i "$scratch/chapters.txt" -map 0:v -map 1:a -map_chapters 2 -c:v libx264 -g 25 -bf 2 \
  -c:a aac -output_ts_offset 1.3 "$scratch/long.mp4"
"$vandrel" -q "$scratch/long.mp4" "$scratch/long-whole.mp4" || fail "the whole source failed"
starts="$("$vandrel" plan "$scratch/long.mp4" --segments 3 |
  python3 -c 'import json, sys; print(*(r["start"] for r in json.load(sys.stdin)["ranges"]))')"
read -r _ second third <<<"$starts"
cat >"$scratch/flaky2" <<FLAKY
#!/usr/bin/env bash
previous=
for a in "\$@"; do
  [ "\$previous" = --start ] && [ "\$a" = "$second" ] && mkdir "$scratch/killed2" 2>/dev/null &&
    kill -9 \$\$
  [ "\$previous" = --start ] && [ "\$a" = "$third" ] && mkdir "$scratch/slept2" 2>/dev/null &&
    exec sleep 300
  previous="\$a"
done
exec "$vandrel" "\$@"
FLAKY
chmod +x "$scratch/flaky2"
before="$(jobs_in)"
python3 "$slurm/vandrel-farm" --vandrel "$scratch/flaky2" --cpus-per-task 1 --segments 3 \
  "$scratch/long.mp4" -o "$scratch/joined/long.mp4" 2>"$scratch/run4.err" &
driver=$!
# The third range's first run is the only task running once the others have ended.
for ((t = 0; t < 600; t++)); do
  [ -d "$scratch/slept2" ] && [ "$(squeue -h -t R -o '%i' | wc -l)" -eq 1 ] && break
  sleep 0.1
done
[ -d "$scratch/slept2" ] || fail "the third range never ran"
sleeper="$(squeue -h -t R -o '%i')"
scontrol update nodename=vandrel-node state=down reason="farm test: a node lost"
for ((t = 0; t < 300 && $(squeue -h -t R -o '%i' | wc -l) > 0; t++)); do sleep 0.1; done
scontrol update nodename=vandrel-node state=resume 2>/dev/null || true
set +e
wait "$driver"
rc=$?
driver=
set -e
cat "$scratch/run4.err" >&2
[ "$rc" -eq 0 ] || fail "the run in ranges failed ($rc)"
grep -q "$second\\.\\..* FAILED on the cluster.*running it once more" "$scratch/run4.err" ||
  fail "the killed range was not run again"
grep -q "$third\\.\\..*: requeued by Slurm (restart 1" "$scratch/run4.err" ||
  fail "the range on the lost node was not requeued"
restarts() { scontrol -o show job "$1" | grep -o 'Restarts=[0-9]*'; }
first_range="${sleeper%_*}_0"
[ "$(restarts "$sleeper")" = Restarts=1 ] && [ "$(restarts "$first_range")" = Restarts=0 ] ||
  fail "restarts of the lost range and the first: $(restarts "$sleeper"), $(restarts "$first_range")"
# Every picture of the source once, at the whole transcode's times, ending as it does with
# the last picture once more, with its sound and chapters.
whole="$(probe "$scratch/long-whole.mp4")"
joined="$(probe "$scratch/joined/long.mp4")"
[ "$joined" = "$whole" ] || fail "the joined pictures differ: $joined vs $whole"
[ -z "$(ffmpeg -v error -i "$scratch/joined/long.mp4" -f null - 2>&1)" ] || fail "decode complaints"
# 3 ranges, the killed one again, the join that waited for the first runs (cancelled), the
# join that ran.
[ "$(jobs_in)" -eq $((before + 6)) ] || fail "$(($(jobs_in) - before)) tasks, 6 expected"
chapters() {
  ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title -of csv=p=0 "$1" |
    tr '\n' ' '
}
[ "$(chapters "$scratch/joined/long.mp4")" = "$(chapters "$scratch/long-whole.mp4")" ] &&
  [ -n "$(chapters "$scratch/long-whole.mp4")" ] ||
  fail "the joined chapters differ: $(chapters "$scratch/joined/long.mp4")"
[ -z "$(ls -A "$scratch/joined/.vandrel-farm")" ] || fail "the run's folders stayed after the join"

# A run in ranges whose third range fails (an input that cannot be read) twice keeps the
# segments that succeeded: a second run with other options makes them all anew, a third
# with the same options as the second transcodes only the range that failed. Every task
# transcodes with the threads --threads gives.
cat >"$scratch/flaky3" <<FLAKY
#!/usr/bin/env bash
# On the cluster (the driver runs the plan itself).
[ -z "\${SLURM_JOB_ID:-}" ] || echo "\$VANDREL_THREADS" >>"$scratch/threads"
args=() previous= missing=
for a in "\$@"; do
  [ "\$previous" = --start ] && [ "\$a" = "$third" ] &&
    { mkdir "$scratch/failed1" || mkdir "$scratch/failed2"; } 2>/dev/null && missing=1
  [ -n "\$missing" ] && [ "\$a" = "$scratch/long.mp4" ] && a="$scratch/missing.mp4"
  args+=("\$a")
  previous="\$a"
done
exec "$vandrel" "\${args[@]}"
FLAKY
chmod +x "$scratch/flaky3"
resume() {
  python3 "$slurm/vandrel-farm" --vandrel "$scratch/flaky3" --cpus-per-task 1 --threads 3 \
    --segments 3 "$@" "$scratch/long.mp4" -o "$scratch/resumed/long.mp4"
}
before="$(jobs_in)"
set +e
resume 2>"$scratch/run5.err"
rc5=$?
resume --preset faster 2>"$scratch/run6.err"
rc6=$?
set -e
[ "$rc5" -eq 2 ] && [ "$rc6" -eq 2 ] || { cat "$scratch/run5.err" "$scratch/run6.err"; fail "the failing runs ended $rc5, $rc6"; }
[ ! -e "$scratch/resumed/long.mp4" ] || fail "an output from a run whose range failed"
grep -q ": 3 ranges at its key pictures, 0 done before, 3 to transcode" "$scratch/run6.err" ||
  { cat "$scratch/run6.err"; fail "segments of other options were kept"; }
resume --preset faster 2>"$scratch/run7.err" || { cat "$scratch/run7.err"; fail "the resumed run failed"; }
grep -q ": 3 ranges at its key pictures, 2 done before, 1 to transcode" "$scratch/run7.err" ||
  { cat "$scratch/run7.err"; fail "the resumed run did not keep the two segments"; }
[ "$(grep -c ': skipped: its segment is there' "$scratch/run7.err")" -eq 2 ] ||
  fail "not two ranges skipped"
[ "$(probe "$scratch/resumed/long.mp4")" = "$whole" ] || fail "the resumed join's pictures differ"
[ "$(sort -u "$scratch/threads")" = 3 ] || fail "threads of the tasks: $(sort -u "$scratch/threads")"
# 3 ranges and a join (cancelled) twice, then 1 range and its join.
[ "$(jobs_in)" -eq $((before + 10)) ] || fail "$(($(jobs_in) - before)) jobs, 10 expected"
[ -z "$(ls -A "$scratch/resumed/.vandrel-farm" | grep -v '^run-')" ] ||
  fail "segments stayed after the join: $(ls "$scratch/resumed/.vandrel-farm")"
echo "farm test passed"
