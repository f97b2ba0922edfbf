#!/usr/bin/env bash
# Builds the Debian package with cpack in the build folder, checks its control fields and
# contents, unpacks it into a scratch root with dpkg -x and runs the vandrel command from
# there: --version, and a transcode of a small file checked with ffprobe.
# Usage: deb_test.sh BUILD_DIR
# Environment: LIBDIR BINDIR INCLUDEDIR VERSION.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/vandrel-deb.XXXXXX")"
trap 'rm -rf "$SCRATCH"' EXIT
source "$here/common.sh"

(cd "$build" && cpack -G DEB -B "$SCRATCH/out") >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log"; fail "cpack"; }
debs=("$SCRATCH"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb="${debs[0]}"
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vandrel ] || fail "package name $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "package version $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "maintainer or description"
depends="$(field Depends)"
echo "depends: $depends"
# One package name a line, without versions or alternatives' bars.
depend_names="$(sed 's/([^)]*)//g; s/ //g' <<<"$depends" | tr ',|' '\n\n')"

root="$SCRATCH/root"
dpkg -x "$deb" "$root"
check_tree "$root/usr"
check_libraries "$root/usr"
[ "$(PKG_CONFIG_PATH="$root/usr/$LIBDIR/pkgconfig" pkg-config --variable=prefix vandrel)" = /usr ] ||
  fail "vandrel.pc prefix is not /usr"

# depends_on SONAME WHY: the package that provides SONAME on this machine is a dependency.
depends_on() {
  local path pkg
  path="$(ldconfig -p | awk -v so="$1" '$1 == so && /x86-64/ && !seen++ { print $NF }')"
  [ -n "$path" ] || fail "$1 ($2) is not installed here"
  pkg="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
    dpkg -S "/usr$path" 2>/dev/null)" || fail "no package owns $path"
  pkg="${pkg%%:*}"
  grep -qxF "$pkg" <<<"$depend_names" || fail "Depends lacks $pkg, which provides $1 ($2)"
}
# What every binary in the package links against, except our own libraries...
while IFS= read -r elf; do
  while IFS= read -r so; do
    case "$so" in libvandrel.so.* | liborvane.so.* | libnvcuvenc.so.*) continue ;; esac
    depends_on "$so" "needed by $(basename "$elf")"
  done < <(readelf -d "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \))
# ...the FFmpeg libraries libvandrel loads by name at run time, of the generation whose
# headers it was built with, and the H.264 encoder behind libavcodec.
for lib in avformat avcodec avutil swscale; do
  version="$(pkg-config --modversion "lib$lib")"
  depends_on "lib$lib.so.${version%%.*}" "loaded by libvandrel"
done
version="$(pkg-config --modversion x264)"
version="${version#*.}"
depends_on "libx264.so.${version%%.*}" "the encoder library's H.264 encoder"

cli="$root/usr/$BINDIR/vandrel"
run_isolated "$root" "$SCRATCH/version.out" "$cli" --version ||
  { cat "$SCRATCH/version.out"; fail "vandrel --version"; }
expect_loaded libvandrel
grep -qF "$VERSION" "$SCRATCH/version.out" || { cat "$SCRATCH/version.out"; fail "--version output"; }
echo "vandrel --version: $(head -1 "$SCRATCH/version.out")"

# A transcode through the unpacked command, library and encoder library.
ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 \
  -c:v mpeg4 "$SCRATCH/in.mkv"
run_isolated "$root" "$SCRATCH/transcode.out" "$cli" "$SCRATCH/in.mkv" "$SCRATCH/out.mp4" ||
  { cat "$SCRATCH/transcode.out"; fail "transcode"; }
expect_loaded libvandrel
expect_loaded libnvcuvenc
probe="$(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$SCRATCH/out.mp4")"
echo "output: $probe"
# 25 pictures in; the library may hand the last one to the encoder twice.
case "$probe" in
  h264,320,240,25 | h264,320,240,26) ;;
  *) fail "output stream is $probe, not 25 H.264 pictures of 320x240" ;;
esac
echo "Debian package OK"
