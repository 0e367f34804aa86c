#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# for a bounded time from its seed corpus in fuzz/corpus/<target>/. Fails when
# any target crashes, trips a sanitizer, leaks, runs out of memory or time on
# one input, or does not build.
#
#   fuzz/run.sh [--seconds N] [--build-dir DIR] [--no-build] [TARGET...]
#
# New inputs go to a scratch corpus in the build directory; the committed
# corpus is only read. A failing input is saved under DIR/artifacts/ and the
# command that replays it is printed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=targets.sh
. "$here/targets.sh"
repo=$(cd "$here/.." && pwd)
seconds=60
build_dir="$repo/build-fuzz"
build=1
targets=()

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

if [ "$build" = 1 ]; then build_targets "$build_dir" || exit 1; fi
sanitizer_env

mkdir -p "$build_dir/artifacts" "$build_dir/logs"
failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build_dir/$t"
  seeds="$here/corpus/$t"
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no target or no seed corpus for $t" >&2
    failed+=("$t")
    continue
  fi
  work="$build_dir/corpus-run/$t"
  rm -rf "$work"
  mkdir -p "$work"
  log="$build_dir/logs/$t.log"
  args=(-max_total_time="$seconds" "${fuzz_common_args[@]}"
        -artifact_prefix="$build_dir/artifacts/$t-")
  dict=$(dict_for "$t")
  [ -n "$dict" ] && args+=(-dict="$dict")

  echo "== $t: $seconds s"
  status=0
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  if [ "$status" -ne 0 ] || log_shows_failure "$log"; then
    failed+=("$t")
    summary+=("$t: FAILED (exit $status)")
    echo "-- $t failed; the end of its log ($log):"
    tail -n 60 "$log"
    for a in "$build_dir/artifacts/$t-"*; do
      [ -e "$a" ] && echo "-- replay: $bin $a"
    done
  else
    summary+=("$t: ok, ${runs:-?} inputs, coverage ${cov:-?}")
  fi
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
