#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks the installed tree, then builds two small
# hosts against it (one through pkg-config and g++, one through find_package(Vandrel)) and
# runs them with no LD_LIBRARY_PATH.
# Usage: install_test.sh BUILD_DIR HOST_SOURCE_DIR
# Environment: LIBDIR BINDIR INCLUDEDIR VERSION.
set -euo pipefail
build="$1"
host_src="$2"
here="$(cd "$(dirname "$0")" && pwd)"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/vandrel-install.XXXXXX")"
trap 'rm -rf "$SCRATCH"' EXIT
source "$here/common.sh"

prefix="$SCRATCH/prefix"
cmake --install "$build" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1 ||
  { cat "$SCRATCH/install.log"; fail "cmake --install"; }
check_tree "$prefix"
check_libraries "$prefix"

# check_host NAME EXE: the host prints the defaults' width and loads our libraries from the
# prefix (the encoder library, too, through libvandrel's own run path).
check_host() {
  local name="$1" exe="$2"
  run_isolated "$prefix" "$SCRATCH/$name.out" "$exe" ||
    { cat "$SCRATCH/$name.out"; fail "$name host failed"; }
  grep -qx "width 320" "$SCRATCH/$name.out" || { cat "$SCRATCH/$name.out"; fail "$name host width"; }
  expect_loaded libvandrel
  expect_loaded liborvane
  grep -qx "encoder yes" "$SCRATCH/$name.out" ||
    { cat "$SCRATCH/$name.out"; fail "$name host found no encoder"; }
  expect_loaded libnvcuvenc
  echo "$name host: $(grep -E '^(width|encoder) ' "$SCRATCH/$name.out" | tr '\n' ' ')"
}

# pkg-config: flags only from the installed vandrel.pc; the run path from its libdir.
export PKG_CONFIG_PATH="$prefix/$LIBDIR/pkgconfig"
[ "$(pkg-config --modversion vandrel)" = "$VERSION" ] || fail "pkg-config version"
[ "$(pkg-config --variable=libdir vandrel)" = "$prefix/$LIBDIR" ] || fail "pkg-config libdir"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs vandrel)"
g++ -std=c++20 -Wall -Wextra -Werror "$host_src/main.cpp" -o "$SCRATCH/host-pc" \
  "${pc_flags[@]}" "-Wl,-rpath,$(pkg-config --variable=libdir vandrel)"
check_host pkg-config "$SCRATCH/host-pc"
unset PKG_CONFIG_PATH

# CMake package: only the scratch prefix may provide it.
cmake -S "$host_src" -B "$SCRATCH/host-cmake" "-DCMAKE_PREFIX_PATH=$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release \
  >"$SCRATCH/host-cmake.log" 2>&1 || { cat "$SCRATCH/host-cmake.log"; fail "host configure"; }
grep -qx "Vandrel_DIR:PATH=$prefix/$LIBDIR/cmake/Vandrel" "$SCRATCH/host-cmake/CMakeCache.txt" ||
  fail "find_package(Vandrel) found $(grep Vandrel_DIR "$SCRATCH/host-cmake/CMakeCache.txt")"
cmake --build "$SCRATCH/host-cmake" >>"$SCRATCH/host-cmake.log" 2>&1 ||
  { cat "$SCRATCH/host-cmake.log"; fail "host build"; }
check_host find_package "$SCRATCH/host-cmake/vandrel_host"

run_isolated "$prefix" "$SCRATCH/version.out" "$prefix/$BINDIR/vandrel" --version ||
  { cat "$SCRATCH/version.out"; fail "vandrel --version"; }
expect_loaded libvandrel
echo "vandrel --version: $(head -1 "$SCRATCH/version.out")"
echo "install tree OK"
