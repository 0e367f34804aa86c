#!/usr/bin/env bash
# The test command. Installs what is missing, checks the C++ layout against
# .clang-format, builds with warnings as errors and runs every test through
# CTest; builds everything again with clang, warnings as errors; runs the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer (the chaos
# run among them), then the threaded tests under ThreadSanitizer; then each fuzz target
# for a bounded time. CI runs exactly this.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   while working: the format check, the g++ build of
#                             the program and its unit tests, the unit and socket
#                             tests, and the threaded tests under ThreadSanitizer
#
# Every build goes through ccache (CMakeLists.txt), so a second run, or a fresh
# clone of a commit built before on this machine, compiles little or nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

jobs=$(nproc)
# configure_and_build DIR "TARGETS" [cmake options...]; TARGETS "all" builds everything.
configure_and_build() {
  local dir=$1 targets=$2
  shift 2
  cmake -S . -B "$dir" -DLUMORA_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # TARGETS is a list
  cmake --build "$dir" -j"$jobs" --target $targets
}
section() { printf '\n==== %s (%s) ====\n' "$*" "$(date -u +%H:%M:%S)"; }
started=$SECONDS
elapsed() { printf '%dm%02ds' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }

# What the sanitizer runs execute: the unit and socket tests, the lab's own
# test binary, the program that prints the documented facts, the two programs
# the lab and the chaos run start.
sanitized_targets="unit_tests lab_tests api_facts lumora-install-helper lumora-install-helper-trust"
# Under the sanitizers the chaos run holds /health to 5 s, a check that the
# loop is never stuck: their slowdown puts a 20,000-event replay's subscription
# and writes past the 100 ms that a plain build is held to (bench/chaos.py).
chaos_env=(LUMORA_CHAOS_HEALTH_LIMIT_MS=5000)
asan_env=("${chaos_env[@]}" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
          LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp")
tsan_env=(TSAN_OPTIONS=halt_on_error=1:suppressions="$PWD/scripts/tsan.supp")

section "format (.clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

if [ "$quick" = 1 ]; then
  section "build (unit tests)"
  configure_and_build build "unit_tests"
  section "unit and socket tests"
  ctest --test-dir build --output-on-failure -j2 -L 'threaded|not_under_tsan'
  section "ThreadSanitizer (threaded tests)"
  configure_and_build build-tsan unit_tests -DLUMORA_SANITIZE=thread
  env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -j2 -L threaded
  section "quick tests passed in $(elapsed)"
  exit 0
fi

section "build and test"
configure_and_build build all
ctest --test-dir build --output-on-failure -j2 -LE chaos

section "clang build, warnings as errors"
CC=clang-19 CXX=clang++-19 configure_and_build build-clang all

section "AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-asan "$sanitized_targets" -DLUMORA_SANITIZE=address,undefined
env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure -j2 -LE 'browser|packaging'

# The chaos run is not run here yet: under ThreadSanitizer a burst of streams
# subscribing to the 20,000-line backlog holds /health past 5 s.
section "ThreadSanitizer (threaded tests)"
configure_and_build build-tsan unit_tests -DLUMORA_SANITIZE=thread
env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -j2 -L threaded

if [ -x fuzz/run.sh ]; then
  section "fuzzing (bounded)"
  fuzz/run.sh --seconds 45
fi

section "all tests passed in $(elapsed)"
