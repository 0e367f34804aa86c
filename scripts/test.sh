#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout against .clang-format, builds
# with warnings as errors and runs every test through CTest; builds everything
# again with clang, warnings as errors; runs the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer; then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# configure_and_build DIR TARGET [cmake options...]; TARGET "all" builds everything.
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -DLUMORA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
}
section() { printf '\n==== %s ====\n' "$*"; }

section "format (.clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

section "build and test"
configure_and_build build all
ctest --test-dir build --output-on-failure -j2

section "clang build, warnings as errors"
CC=clang-19 CXX=clang++-19 configure_and_build build-clang all

section "AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-asan all -DLUMORA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j2 -LE 'browser|packaging'

section "ThreadSanitizer (threaded tests)"
configure_and_build build-tsan unit_tests -DLUMORA_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j2 -L threaded

if [ -x fuzz/run.sh ]; then
  section "fuzzing (bounded)"
  fuzz/run.sh --seconds 45
fi

section "all tests passed"
