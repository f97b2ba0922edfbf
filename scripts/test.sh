#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds the project and runs the whole test
# suite three times: a plain build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer. In between it
# builds, without tests, the libraries and programs in three more ways, so that a warning
# cannot hide behind a build type, a compiler or a distribution's flags: Release with GCC,
# clang, and Debian's hardening flags (dpkg-buildflags). Warnings are errors throughout
# (VANDREL_WERROR). Exits non-zero on any failure. VANDREL_QUICK=1 runs the plain build only.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/deps.sh
ensure_packages

jobs="$(nproc)"
status=0

# build_and_test DIR SANITIZERS [CTEST ARGS...]
build_and_test() {
  local dir="$1" sanitize="$2"
  shift 2
  echo "== ${dir}${sanitize:+ (${sanitize})}"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVANDREL_SANITIZE=${sanitize}" \
    -DVANDREL_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" --timeout 900 "$@" || status=1
}

# build_only DIR [CMAKE ARGS...]: the libraries, the command and the benchmarks, no tests
# (the tests are most of the build time, and the test builds above compile them).
build_only() {
  local dir="$1"
  shift
  echo "== ${dir} (build only)"
  cmake -S . -B "$dir" -DVANDREL_WERROR=ON -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" || status=1
}

# Debian's flags as a package build gets them (CPPFLAGS join the compile flags, as debhelper
# does; the build type adds nothing of its own). Given on the command line rather than in
# the environment, which CMake reads only when it first configures a folder.
build_hardened() {
  local cppflags ldflags
  cppflags="$(dpkg-buildflags --get CPPFLAGS)"
  ldflags="$(dpkg-buildflags --get LDFLAGS)"
  build_only build-hardened -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
}

build_and_test build ""
if [ "${VANDREL_QUICK:-0}" != 1 ]; then
  build_only build-release -DCMAKE_BUILD_TYPE=Release
  build_only build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  build_hardened
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp:${TSAN_OPTIONS:-}"
  build_and_test build-asan "address;undefined" -LE "packaging|nosanitize|farm"
  build_and_test build-tsan "thread" -L concurrency
  echo "== fuzzing the decoder for ${FUZZ_SECONDS:-60} s"
  bash scripts/fuzz.sh || status=1
fi
exit "$status"
