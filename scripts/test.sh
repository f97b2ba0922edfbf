#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds the project and runs the whole test
# suite three times: a plain build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
# Exits non-zero on any failure. VANDREL_QUICK=1 runs the plain build only.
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
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVANDREL_SANITIZE=${sanitize}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" --timeout 900 "$@" || status=1
}

build_and_test build ""
if [ "${VANDREL_QUICK:-0}" != 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp:${TSAN_OPTIONS:-}"
  build_and_test build-asan "address;undefined" -LE "packaging|nosanitize"
  build_and_test build-tsan "thread" -L concurrency
  echo "== fuzzing the decoder for ${FUZZ_SECONDS:-60} s"
  bash scripts/fuzz.sh || status=1
fi
exit "$status"
