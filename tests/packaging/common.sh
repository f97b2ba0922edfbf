# Helpers shared by the packaging tests (sourced).
# Expects LIBDIR, BINDIR, INCLUDEDIR (install folders relative to a prefix), VERSION and
# SCRATCH (a scratch folder).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# check_tree PREFIX: the tree holds what Vandrel installs and nothing else (no test
# doubles, test programs or benchmarks), and every part of it is there.
check_tree() {
  local prefix="$1" rel bad=()
  while IFS= read -r rel; do
    case "$rel" in
      "$BINDIR/vandrel" | \
      "$LIBDIR"/libvandrel.so | "$LIBDIR"/libvandrel.so.* | \
      "$LIBDIR"/liborvane.so | "$LIBDIR"/liborvane.so.* | \
      "$LIBDIR"/libnvcuvenc.so.* | \
      "$LIBDIR/pkgconfig/vandrel.pc" | "$LIBDIR"/cmake/Vandrel/*.cmake | \
      "$INCLUDEDIR"/vandrel/*.h | "$INCLUDEDIR/orvane/ILogger.h") ;;
      *) bad+=("$rel") ;;
    esac
  done < <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
  [ ${#bad[@]} -eq 0 ] || fail "unexpected installed files under $prefix: ${bad[*]}"

  local need=("$LIBDIR/pkgconfig/vandrel.pc" "$LIBDIR/cmake/Vandrel/VandrelConfig.cmake"
    "$LIBDIR/cmake/Vandrel/VandrelConfigVersion.cmake" "$LIBDIR/cmake/Vandrel/VandrelTargets.cmake"
    "$INCLUDEDIR/vandrel/Vandrel.h" "$INCLUDEDIR/vandrel/AVException.h"
    "$INCLUDEDIR/orvane/ILogger.h" "$LIBDIR/libvandrel.so" "$LIBDIR/liborvane.so"
    "$LIBDIR/libnvcuvenc.so.1" "$BINDIR/vandrel")
  local f
  for f in "${need[@]}"; do
    [ -e "$prefix/$f" ] || fail "missing $f under $prefix"
  done
  [ ! -e "$prefix/$LIBDIR/libnvcuvenc.so" ] || fail "libnvcuvenc.so development link installed"
}

# check_library DIR NAME MAJOR FULLVERSION [RUNPATH]: DIR/NAME.so.MAJOR links to
# NAME.so.FULLVERSION, whose soname is NAME.so.MAJOR (and whose RUNPATH is RUNPATH).
check_library() {
  local dir="$1" name="$2" major="$3" full="$4" runpath="${5:-}"
  local file="$dir/$name.so.$full"
  [ -f "$file" ] && [ ! -L "$file" ] || fail "$file is not a regular file"
  [ -L "$dir/$name.so.$major" ] || fail "$dir/$name.so.$major is not a link"
  [ "$(readlink "$dir/$name.so.$major")" = "$name.so.$full" ] ||
    fail "$name.so.$major points to $(readlink "$dir/$name.so.$major")"
  local dyn
  dyn="$(readelf -d "$file")"
  grep -qF "Library soname: [$name.so.$major]" <<<"$dyn" || fail "$file: wrong soname"
  if [ -n "$runpath" ]; then
    grep -qF "Library runpath: [$runpath]" <<<"$dyn" ||
      fail "$file: runpath is not $runpath: $(grep -i path <<<"$dyn")"
  fi
}

# check_libraries PREFIX: versions, sonames and run paths of everything installed.
check_libraries() {
  local lib="$1/$LIBDIR" major="${VERSION%%.*}"
  check_library "$lib" libvandrel "$major" "$VERSION" '$ORIGIN'
  check_library "$lib" liborvane "$major" "$VERSION"
  [ "$(readlink "$lib/libvandrel.so")" = "libvandrel.so.$major" ] || fail "libvandrel.so link"
  [ "$(readlink "$lib/liborvane.so")" = "liborvane.so.$major" ] || fail "liborvane.so link"
  check_library "$lib" libnvcuvenc 1 1.0.0
  local rel
  rel="$(realpath -m --relative-to="/$BINDIR" "/$LIBDIR")"
  readelf -d "$1/$BINDIR/vandrel" | grep -qF "Library runpath: [\$ORIGIN/$rel]" ||
    fail "vandrel command: runpath is not \$ORIGIN/$rel"
}

# run_isolated ROOT LOG PROGRAM ARGS...: runs the program with no LD_LIBRARY_PATH, output
# to LOG, and checks that each of our libraries that the loader brought in (also by
# dlopen) came from under ROOT. Returns the program's status.
run_isolated() {
  local root="$1" log="$2" trace="$SCRATCH/ld.$RANDOM"
  shift 2
  local rc=0
  env -u LD_LIBRARY_PATH -u LD_PRELOAD LD_DEBUG=files LD_DEBUG_OUTPUT="$trace" \
    "$@" >"$log" 2>&1 || rc=$?
  local loaded
  loaded="$(cat "$trace".* 2>/dev/null | sed -n 's/.*calling init: //p' |
    grep -E '/lib(vandrel|orvane|nvcuvenc)\.so' | sort -u)"
  rm -f "$trace".*
  local path
  while IFS= read -r path; do
    [ -z "$path" ] && continue
    case "$(realpath -m "$path")" in
      "$(realpath -m "$root")"/*) ;;
      *) fail "$1 loaded $path from outside $root" ;;
    esac
  done <<<"$loaded"
  LOADED="$loaded"
  return "$rc"
}

# expect_loaded NAME: run_isolated's program loaded our library NAME.
expect_loaded() {
  grep -q "/$1\.so" <<<"$LOADED" || fail "$1 was not loaded (loaded: ${LOADED:-nothing})"
}
