#!/usr/bin/env bash
# Parallel segments against one stream at full size: the checks the suite makes on small
# clips, on sources of real size. Not part of the suite (minutes of CPU).
#
#   scripts/parallel-checks.sh [BUILD_DIR] [SECONDS] [WORKERS] [ONLY...]
#
# Sources at 1920x1080, each flashing white and beeping once a second, AAC sound:
#   gop     SECONDS (default 60) at 30 pictures/s with film grain and 3 B pictures,
#           transcoded with --fixed-gop: the key pictures must be one stream's too;
#   vfr     the same length in Matroska, pictures 33 and 43 ms apart in turn;
#   ilace   an interlaced TS (25 pictures/s, top field first, a pan that combs every
#           picture) of VANDREL_CHECKS_ILACE_SECONDS (default SECONDS), deinterlaced: ffmpeg's
#           idet must find no picture of the parallel output combed that is not combed in
#           one stream's, so every join is deinterlaced as one stream deinterlaces it;
#   jump    two TS recordings of SECONDS/2 joined byte by byte, the second's clock 30 s
#           ahead of where the first ends;
#   stop    the gop source in parallel stopped by SIGTERM once its output holds 10 % of
#           the one-stream output's bytes: exit 143 and a playable prefix of one stream's
#           output, shorter than the whole (its times, its sound in sync).
# Each is transcoded with --parallel off and --parallel WORKERS (default 3). The parallel
# output must have run in segments, hold the same number of pictures at the same times to
# the tick with decode times increasing, decode without a word from `ffmpeg -v error`, come
# within 0.05 dB of PSNR-Y and 2 % of size of the one-stream output, carry as many sound
# packets (within one), and have its sound within 40 ms of every flash and no further off
# than one stream's plus 5 ms (avsync.py of the shared tools, found beside the tree or
# named by VANDREL_AVSYNC). ONLY names the sources to check (default all). Prints a line
# per check and exits 1 when one fails. Inputs are made in $VANDREL_BENCH_DIR when set (and
# kept), else in a temporary folder. Every command runs at the caller's priority: run the
# script under `nice` on a shared machine.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-60}"
workers="${3:-3}"
shift $(($# < 3 ? $# : 3))
only=("$@")
[ ${#only[@]} -gt 0 ] || only=(gop vfr ilace jump stop)
ilace_seconds="${VANDREL_CHECKS_ILACE_SECONDS:-$seconds}"
vandrel="$build/bin/vandrel"
[ -x "$vandrel" ] || { echo "build vandrel first ($vandrel)" >&2; exit 2; }
avsync="${VANDREL_AVSYNC:-}"
for candidate in "$here/../shared/tools/avsync.py" "$here/../../shared/tools/avsync.py"; do
  [ -n "$avsync" ] || { [ -f "$candidate" ] && avsync="$candidate"; } || true
done
[ -f "$avsync" ] || { echo "avsync.py not found: set VANDREL_AVSYNC" >&2; exit 2; }
if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
  work="$VANDREL_BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
failed=0

# The flash lasts longer than the longest step between pictures, so that one falls in it.
flash="drawbox=color=white:t=fill:enable='lt(mod(t\,1)\,0.045)'"
beep() { echo "aevalsrc='if(lt(mod(t\,1)\,0.05)\,sin(2*PI*1000*t)\,0)':s=48000:d=$1"; }
grain="noise=alls=10:allf=t"
make_source() {  # FILE SECONDS VIDEO_FILTER FFMPEG_ARGS...
  local file="$1" length="$2" filter="$3"; shift 3
  [ -s "$file" ] && return
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
    -f lavfi -i "$(beep "$length")" -vf "$filter" "$@" -t "$length" \
    -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a aac "$file.part.${file##*.}"
  mv "$file.part.${file##*.}" "$file"
}
# Fields of a 50 pictures/s pan woven in pairs: every picture combs. The flash covers four
# fields, so two whole pictures are white.
make_interlaced() {  # FILE SECONDS
  local file="$1" length="$2"
  [ -s "$file" ] && return
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=50,scroll=horizontal=0.002" \
    -f lavfi -i "$(beep "$length")" -t "$length" \
    -vf "drawbox=color=white:t=fill:enable='lt(mod(t\,1)\,0.07)',tinterlace=interleave_top,fieldorder=tff" \
    -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -flags +ilme+ildct -x264opts tff=1 \
    -g 25 -c:a aac -f mpegts "$file.part"
  mv "$file.part" "$file"
}
# Two recordings in MPEG-TS, the second's clock 30 s ahead of the first's end, one after
# the other in one file.
make_jump() {  # FILE SECONDS
  local file="$1" half=$(($2 / 2))
  [ -s "$file" ] && return
  local offset
  for offset in 2 $((2 + half + 30)); do
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
      -f lavfi -i "$(beep "$half")" -vf "$grain,$flash" -t "$half" \
      -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -bf 2 -g 60 -c:a aac \
      -output_ts_offset "$offset" -f mpegts "$file.$offset"
  done
  cat "$file.2" "$file.$((2 + half + 30))" >"$file.part"
  rm -f "$file.2" "$file.$((2 + half + 30))"
  mv "$file.part" "$file"
}

verdict() {  # NAME OK TEXT
  if [ "$2" = 1 ]; then echo "  pass  $1: $3"; else echo "  FAIL  $1: $3"; failed=1; fi
}
# Packets of stream SELECT as "pts,dts,flags" lines, in decode order.
packets_of() {  # FILE SELECT
  ffprobe -v error -select_streams "$2" -show_entries packet=pts,dts,flags -of csv=p=0 "$1"
}
shown_times() { cut -d, -f1 | sort -n; }
complaints_of() { ffmpeg -nostdin -v error -i "$1" -f null - 2>&1 | wc -l; }
psnr_y() {
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi \
    "[0:v]setpts=N/TB[a];[1:v]setpts=N/TB[b];[a][b]psnr=shortest=1" -an -f null - 2>&1 |
    grep -o 'PSNR y:[0-9.inf]*' | tail -1 | cut -d: -f2 || true
}
# avsync.py's line as "flashes beeps max_offset_ms audio_video_len_ms" (empty on failure).
sync_of() {
  python3 "$avsync" "$1" | sed -n 's/^flashes=\([0-9]*\) beeps=\([0-9]*\) max_offset_ms=\([-0-9.]*\) audio_video_len_ms=\([-0-9.]*\)$/\1 \2 \3 \4/p'
}
# One verdict per picture of ffmpeg's idet (single-picture test), in display order: 1
# where it finds two fields of different moments woven.
combed_of() {
  ffmpeg -nostdin -hide_banner -i "$1" -an -vf \
    "idet,metadata=print:key=lavfi.idet.single.current_frame:file=-" -f null - 2>/dev/null |
    sed -n 's/^lavfi.idet.single.current_frame=//p' |
    awk '{ print ($1 == "tff" || $1 == "bff") ? 1 : 0 }'
}

# The checks of an output against one stream's. Sets `sync_one` (one stream's sync line).
compare() {  # NAME SOURCE ONE PARALLEL MIN_FLASHES
  local name="$1" source="$2" one="$3" par="$4" flashes="$5"
  packets_of "$one" v >"$work/$name.one.v"
  packets_of "$par" v >"$work/$name.par.v"
  shown_times <"$work/$name.one.v" >"$work/$name.one.times"
  shown_times <"$work/$name.par.v" >"$work/$name.par.times"
  local n1 n2
  n1="$(wc -l <"$work/$name.one.times")" n2="$(wc -l <"$work/$name.par.times")"
  verdict count "$([ "$n1" -gt 0 ] && [ "$n1" = "$n2" ] && echo 1)" "$n2 pictures, one stream $n1"
  verdict times "$([ "$n1" -gt 0 ] && cmp -s "$work/$name.one.times" "$work/$name.par.times" && echo 1)" \
    "$(diff "$work/$name.one.times" "$work/$name.par.times" | grep -c '^>' || true) times differ"
  local rising
  rising="$(awk -F, 'NR > 1 && $2 <= last { bad++ } { last = $2 } END { print bad + 0 }' "$work/$name.par.v")"
  verdict dts "$([ "$n2" -gt 0 ] && [ "$rising" = 0 ] && echo 1)" "$rising decode times not above the one before"
  local complaints
  complaints="$(complaints_of "$par")"
  verdict decode "$([ "$complaints" = 0 ] && echo 1)" "$complaints lines from ffmpeg -v error"
  local p1 p2
  p1="$(psnr_y "$one" "$source")" p2="$(psnr_y "$par" "$source")"
  verdict psnr "$(awk -v a="$p1" -v b="$p2" 'BEGIN {
      print (a + 0 > 20 && b + 0 > 20 && a - b <= 0.05 && b - a <= 0.05) }')" \
    "${p2:-none} dB, one stream ${p1:-none} dB"
  local s1 s2
  s1="$(stat -c %s "$one")" s2="$(stat -c %s "$par")"
  verdict size "$(awk -v a="$s1" -v b="$s2" 'BEGIN { r = b / a; print (r >= 0.98 && r <= 1.02) }')" \
    "$(awk -v a="$s1" -v b="$s2" 'BEGIN { printf "%.2f MB, one stream %.2f MB (%+.2f %%)", b / 1e6, a / 1e6, 100 * (b / a - 1) }')"
  local a1 a2
  a1="$(packets_of "$one" a | wc -l)" a2="$(packets_of "$par" a | wc -l)"
  verdict sound "$([ "$a1" -gt 0 ] && [ $((a2 - a1)) -le 1 ] && [ $((a1 - a2)) -le 1 ] && echo 1)" \
    "$a2 sound packets, one stream $a1"
  local sync
  sync_one="$(sync_of "$one")" sync="$(sync_of "$par")"
  verdict sync "$(awk -v s="$sync" -v o="$sync_one" -v n="$flashes" 'BEGIN {
      split(s, p, " "); split(o, q, " ")
      print (p[1] >= n && p[2] >= p[1] && p[3] >= 0 && p[3] <= 40 && p[3] <= q[3] + 5) }')" \
    "${sync:-no answer} (flashes beeps offset_ms audio_minus_video_ms); one stream ${sync_one:-no answer}"
}

# Transcodes SOURCE as one stream and in parallel (the output's size and wall time kept in
# `wall`), and says whether the job ran in segments.
run_pair() {  # NAME SOURCE OPTIONS...
  local name="$1" source="$2"; shift 2
  local one="$work/$name.one.mp4" par="$work/$name.parallel.mp4"
  "$vandrel" -q -y --audio aac "$@" --parallel off "$source" "$one"
  /usr/bin/time -f "%e %M" -o "$work/time" \
    "$vandrel" -v -y --audio aac "$@" --parallel "$workers" "$source" "$par" 2>"$work/$name.err" >/dev/null
  read -r wall peak <"$work/time"
  echo "$name: $(grep -o 'Parallel:.*\|One stream.*' "$work/$name.err" | head -1 || true) ($wall s, $((peak / 1024)) MB)"
  verdict segments "$(grep -q 'Parallel:' "$work/$name.err" && ! grep -q 'One stream' "$work/$name.err" && echo 1)" \
    "ran in segments"
}

check_gop() {
  local source="$work/gop_${seconds}s.mp4"
  make_source "$source" "$seconds" "$grain,$flash" -bf 3 -g 30
  run_pair gop "$source" --fixed-gop
  compare gop "$source" "$work/gop.one.mp4" "$work/gop.parallel.mp4" "$((seconds - 1))"
  # With a fixed GOP the key pictures fall where one stream puts them.
  local keys
  keys="$(paste -d' ' "$work/gop.one.v" "$work/gop.par.v" |
    awk '{ split($1, a, ","); split($2, b, ","); if ((a[3] ~ /K/) != (b[3] ~ /K/)) bad++ } END { print bad + 0 }')"
  verdict keys "$([ "$keys" = 0 ] && echo 1)" \
    "$keys packets key in one output only, $(grep -c ',K' "$work/gop.par.v" || true) key pictures"
}

check_vfr() {
  local source="$work/vfr_${seconds}s.mkv"
  make_source "$source" "$seconds" "settb=1/1000,setpts=N*38+if(mod(N\,2)\,5\,0),$grain,$flash" \
    -vsync passthrough -bf 2 -g 48
  run_pair vfr "$source"
  compare vfr "$source" "$work/vfr.one.mp4" "$work/vfr.parallel.mp4" "$((seconds - 1))"
}

check_ilace() {
  local source="$work/ilace_${ilace_seconds}s.ts"
  make_interlaced "$source" "$ilace_seconds"
  run_pair ilace "$source"
  compare ilace "$source" "$work/ilace.one.mp4" "$work/ilace.parallel.mp4" "$((ilace_seconds - 1))"
  combed_of "$source" >"$work/ilace.src.combed"
  combed_of "$work/ilace.one.mp4" >"$work/ilace.one.combed"
  combed_of "$work/ilace.parallel.mp4" >"$work/ilace.par.combed"
  local total src one par worse
  total="$(wc -l <"$work/ilace.par.times")"
  src="$(grep -c 1 "$work/ilace.src.combed" || true)"
  one="$(grep -c 1 "$work/ilace.one.combed" || true)"
  par="$(grep -c 1 "$work/ilace.par.combed" || true)"
  worse="$(paste -d' ' "$work/ilace.one.combed" "$work/ilace.par.combed" | awk '$2 == 1 && $1 != 1 { n++ } END { print n + 0 }')"
  # Not vacuous: the source combs in most pictures and one stream's output in few (idet
  # finds some where the flash comes and goes), and idet judged every picture of both.
  verdict idet "$([ "$(wc -l <"$work/ilace.par.combed")" = "$total" ] &&
      [ "$(wc -l <"$work/ilace.one.combed")" = "$total" ] && [ "$total" -gt 0 ] &&
      [ $((src * 10)) -ge $((total * 7)) ] && [ $((one * 10)) -le "$total" ] &&
      [ "$worse" = 0 ] && echo 1)" \
    "$worse pictures combed in parallel only; combed: parallel $par, one stream $one, source $src of $total"
}

check_jump() {
  local source="$work/jump_${seconds}s.ts"
  make_jump "$source" "$seconds"
  run_pair jump "$source"
  compare jump "$source" "$work/jump.one.mp4" "$work/jump.parallel.mp4" "$((seconds - 2))"
}

# The gop source in parallel, stopped by SIGTERM once the command's temporary output beside
# it holds 10 % of the one-stream output's bytes: the first segment, the longest, goes into
# the output while it is encoded, so the stop finds it and the ones beside it part done
# (later, every segment may be finished and the whole output written). What was written
# is one stream's output up to some picture.
check_stop() {
  local source="$work/gop_${seconds}s.mp4" one="$work/gop.one.mp4" out="$work/stop.mp4"
  [ -s "$one" ] || check_gop >/dev/null
  local status=0 grown="" part="" enough
  enough=$(($(stat -c %s "$one") / 10))
  rm -f "$out"
  "$vandrel" -v -y --audio aac --fixed-gop --parallel "$workers" "$source" "$out" \
    2>"$work/stop.err" >/dev/null &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null && [ -z "$grown" ]; do
    sleep 0.1
    part="$(find "$work" -maxdepth 1 -name ".stop.mp4.vandrel-*.mp4" 2>/dev/null | head -1)"
    [ -n "$part" ] && [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge "$enough" ] && grown="$part"
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  echo "stop: SIGTERM when the output held ${enough} bytes${grown:+ (}${grown:+$(basename "$grown"))}, exit $status"
  verdict segments "$(grep -q 'Parallel:' "$work/stop.err" && ! grep -q 'One stream' "$work/stop.err" && echo 1)" \
    "ran in segments"
  verdict status "$([ "$status" = 143 ] && echo 1)" "exit $status"
  [ -s "$out" ] || { verdict prefix 0 "no output"; return; }
  packets_of "$out" v | shown_times >"$work/stop.times"
  local n total
  n="$(wc -l <"$work/stop.times")" total="$(wc -l <"$work/gop.one.times")"
  verdict prefix "$([ "$n" -gt 0 ] && [ "$n" -lt "$total" ] &&
      cmp -s "$work/stop.times" <(head -n "$n" "$work/gop.one.times") && echo 1)" \
    "$n of $total pictures, at one stream's times"
  local complaints
  complaints="$(complaints_of "$out")"
  verdict decode "$([ "$complaints" = 0 ] && echo 1)" "$complaints lines from ffmpeg -v error"
  local sync
  sync="$(sync_of "$out")"
  # The sound ends within a sound frame or so of the pictures (a few AAC frames at most).
  verdict sync "$(awk -v s="$sync" -v n="$n" 'BEGIN {
      split(s, p, " "); print (p[1] >= int(n / 30) - 1 && p[1] > 0 && p[3] >= 0 && p[3] <= 40 && p[4] <= 100 && p[4] >= -100) }')" \
    "${sync:-no answer} (flashes beeps offset_ms audio_minus_video_ms)"
}

echo "$seconds s of 1920x1080 (interlaced $ilace_seconds s), $workers workers, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${only[@]}"; do
  case "$name" in
    gop|vfr|ilace|jump|stop) "check_$name" ;;
    *) echo "unknown check $name" >&2; exit 2 ;;
  esac
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
