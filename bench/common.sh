# shellcheck shell=bash
# What every bench script needs: the build's command, the tools, a scratch folder, the
# sources made once, one timed run, medians, PSNR-Y, CPU lists for taskset and the load.
# Sourced by the scripts beside it (`. "$(dirname "$0")/common.sh"`), never run alone.
# Every function exits the script with a message when something it needs is missing.

bench_ffmpeg=(ffmpeg -nostdin -v error -y)

# bench_options NAME... -- ARG...: each `--NAME VALUE` at the front of the ARGs sets the
# variable NAME to VALUE (an option not named is an error); `--` ends them. What follows is
# left in the array `bench_args`.
bench_options() {
  local names=() name
  while [ "$1" != -- ]; do names+=("$1"); shift; done
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --) shift; break ;;
      --*)
        name="${1#--}"
        [[ " ${names[*]} " == *" $name "* ]] || { echo "unknown option $1" >&2; exit 2; }
        [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
        printf -v "$name" '%s' "$2"
        shift 2 ;;
      -?*) echo "unknown option $1" >&2; exit 2 ;;
      *) break ;;
    esac
  done
  # shellcheck disable=SC2034  # read by the script that sources this file
  bench_args=("$@")
}

# ff ARGS...: ffmpeg, quiet but for errors, replacing its output.
ff() { "${bench_ffmpeg[@]}" "$@"; }

# bench_build [BUILD_DIR]: sets `build` (absolute) and `vandrel`, which must exist.
bench_build() {
  build="$(cd "${1:-build}" && pwd)" || exit 2
  vandrel="$build/bin/vandrel"
  bench_need "$vandrel"
}

# bench_need PROGRAM...: each one built (a path) or on the PATH (a name).
bench_need() {
  local tool
  for tool in "$@"; do
    if [[ "$tool" == */* ]]; then
      [ -x "$tool" ] || { echo "build $(basename "$tool") first ($tool)" >&2; exit 2; }
    else
      command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
    fi
  done
}

# bench_need_time: /usr/bin/time (GNU time, for CPU seconds and peak memory); installed
# from the Debian package when the script runs as root.
bench_need_time() {
  [ -x /usr/bin/time ] && return
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
  fi
  [ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: install the Debian package 'time'" >&2; exit 2; }
}

# bench_workdir: sets `work`, the scratch folder: $VANDREL_BENCH_DIR when set (kept, with
# its sources, for the next run), else a temporary folder removed when the script exits.
bench_workdir() {
  if [ -n "${VANDREL_BENCH_DIR:-}" ]; then
    work="$VANDREL_BENCH_DIR"
    mkdir -p "$work"
  else
    work="$(mktemp -d)"
    # shellcheck disable=SC2064  # the folder's name is fixed now
    trap "rm -rf '$work'" EXIT
  fi
}

# make_source FILE FFMPEG_ARGS...: `ffmpeg ARGS FILE` unless FILE is there already. The
# file is written under another name and renamed when ffmpeg succeeds, so that a run cut
# short leaves no half-made source for the next run to measure.
make_source() {
  local file="$1"
  shift
  [ -s "$file" ] && return
  local partial="${file%.*}.partial.${file##*.}"
  ff "$@" "$partial" || { rm -f "$partial"; echo "could not make $file" >&2; exit 1; }
  mv "$partial" "$file"
}

# make_testsrc2 FILE SECONDS SIZE RATE FILTERS ENCODER_ARGS...: ffmpeg's testsrc2 picture
# source (followed by FILTERS when not empty, e.g. noise for film grain), encoded with
# ENCODER_ARGS.
make_testsrc2() {
  local file="$1" seconds="$2" size="$3" rate="$4" filters="$5"
  shift 5
  make_source "$file" -f lavfi -i "testsrc2=size=$size:rate=$rate${filters:+,$filters}" \
    -t "$seconds" "$@"
}

# The 20 s 1080p30 H.264 clip with 3 B pictures that run.sh and quality.sh share.
make_clip_1080p30() {
  make_testsrc2 "$1" 20 1920x1080 30 "" -c:v libx264 -preset veryfast -bf 3 -b:v 8M \
    -pix_fmt yuv420p
}

# SECONDS of SIZE at 30 pictures/s with temporal noise standing for film grain, H.264 at
# ultrafast with 3 B pictures and a key picture every second: what parallel.sh and
# encoder_scaling.sh encode.
make_clip_grain() {  # FILE SECONDS SIZE
  make_testsrc2 "$1" "$2" "$3" 30 "noise=alls=10:allf=t" -c:v libx264 -preset ultrafast \
    -bf 3 -g 30 -crf 18 -pix_fmt yuv420p
}

# The same without the grain: a clean synthetic clip, where one encoder keeps few cores busy.
make_clip_clean() {  # FILE SECONDS SIZE
  make_testsrc2 "$1" "$2" "$3" 30 "" -c:v libx264 -preset ultrafast -bf 3 -g 30 -crf 18 \
    -pix_fmt yuv420p
}

# bench_niceness: what VANDREL_BENCH_NICE asks for (a niceness from -20 to 19; below 0
# needs root), or nothing. On a machine shared with other work, the measured commands then
# get their CPUs first (at -15 about 28 times the share of a process at 0), so that the
# others' load stretches their wall times less; without it they compete as equals. Where
# the kernel groups processes by session (autogroup), a niceness only weighs within the
# session, so the command runs in a session of its own given that niceness too.
bench_niceness() {
  local n="${VANDREL_BENCH_NICE:-}"
  [ -n "$n" ] || return 0
  if ! [[ "$n" =~ ^-?[0-9]+$ ]] || [ "$n" -lt -20 ] || [ "$n" -gt 19 ]; then
    echo "VANDREL_BENCH_NICE=$n: a niceness from -20 to 19" >&2
    exit 2
  fi
  echo "$n"
}

# timed TIMES_FILE COMMAND...: runs COMMAND once (at VANDREL_BENCH_NICE's niceness when
# set), its standard output to /dev/null and its messages to $work/run.log, and appends
# "wall_s cpu_s peak_kb" (CPU = user + system, peak = the largest resident set, as GNU time
# measures them) to TIMES_FILE. A command that fails ends the script with its messages.
timed() {
  local times="$1" nice=()
  shift
  local n
  n="$(bench_niceness)"
  # shellcheck disable=SC2016  # expanded by the inner shell
  [ -z "$n" ] || nice=(setsid -w bash -c \
    'echo "$0" 2>/dev/null >/proc/self/autogroup; exec nice -n "$0" "$@"' "$n")
  "${nice[@]}" /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" >/dev/null \
    2>"$work/run.log" ||
    { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$times"
}

# median FILE COLUMN: the median of that column of a times file.
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B to three places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# x264_options FILE: the x264 options an output names, one a line, without the thread
# counts (which follow the CPUs).
x264_options() {
  strings "$1" | grep -m1 -o 'options: .*' | tr ' ' '\n' | grep '=' | grep -v 'threads='
}

# video_size FILE: the first video stream's WxH.
video_size() {
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$1"
}

# psnr_y OUT SOURCE [W:H]: the average PSNR of the luma of OUT against SOURCE scaled
# (bicubic) to W:H (default: OUT's size), over the source's pictures paired by their order:
# the two files' clocks round differently (MP4 rounds the output's times, which would pair
# a picture with the source's previous one), and the command shows the last picture once
# more at the end.
psnr_y() {
  local size="${3:-$(video_size "$1" | tr x :)}"
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi \
    "[0:v]settb=1/30,setpts=N[out];[1:v]scale=$size:flags=bicubic,settb=1/30,setpts=N[ref];
     [out][ref]psnr=shortest=1" -f null - 2>&1 |
    grep -o 'PSNR y:[0-9.inf]*' | tail -n 1 | cut -d: -f2
}

# psnr_y_each SOURCE OUT...: psnr_y of each OUT (all of the source's size) against SOURCE,
# one line each in their order, from one ffmpeg that decodes the source once.
psnr_y_each() {
  local inputs=(-i "$1") graph="" k=0 out
  shift
  graph="[0:v]settb=1/30,setpts=N,split=$#"
  for k in $(seq "$#"); do graph+="[r$k]"; done
  k=0
  for out in "$@"; do
    k=$((k + 1))
    inputs+=(-i "$out")
    graph+=";[$k:v]settb=1/30,setpts=N[o$k];[o$k][r$k]psnr@out$k=shortest=1[p$k]"
  done
  local maps=()
  for k in $(seq "$#"); do maps+=(-map "[p$k]"); done
  ffmpeg -nostdin -v info "${inputs[@]}" -lavfi "$graph" "${maps[@]}" -f null - 2>&1 |
    sed -n 's/^\[psnr@out\([0-9]*\) .* PSNR y:\([0-9.inf]*\) .*/\1 \2/p' | sort -n |
    cut -d' ' -f2
}

# first_cpus N: the first N CPUs of this process's affinity mask, as a list for taskset -c.
first_cpus() {
  python3 - "$(taskset -cp $$ | sed 's/.*: //')" "$1" <<'EOF'
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
n = int(sys.argv[2])
if n < 1 or n > len(cpus):
    sys.exit("%d CPUs asked for, %d allowed" % (n, len(cpus)))
print(",".join(map(str, cpus[:n])))
EOF
}

# load_average: the 1, 5 and 15 minute load averages, and the niceness of the measured
# commands when VANDREL_BENCH_NICE sets one.
load_average() {
  local n
  n="$(bench_niceness)"
  echo "$(cut -d' ' -f1-3 /proc/loadavg)${n:+ (measured at niceness $n)}"
}

# machine: the cores and the processor's name.
machine() {
  echo "$(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
}
