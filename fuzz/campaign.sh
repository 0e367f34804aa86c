#!/usr/bin/env bash
# A fuzzing campaign: builds the libFuzzer targets (clang, AddressSanitizer +
# UBSan) and runs each, or those named, for a number of executions or a time,
# whichever ends first, then prints a table: executions, executions per
# second, coverage (libFuzzer's "cov:" edges and "ft:" features), corpus
# size, time taken and the result (ok, or what failed with its artifact).
# Exits non-zero when any target crashes, trips a sanitizer, leaks, runs out
# of memory or time on one input, or does not run.
#
#   fuzz/campaign.sh [--runs N] [--seconds N] [--jobs N] [--build-dir DIR]
#                    [--no-build] [TARGET...]
#   fuzz/campaign.sh --report [--build-dir DIR] [TARGET...]
#
#   --runs N       executions per target (libFuzzer's -runs)
#   --seconds N    time per target (libFuzzer's -max_total_time)
#   --jobs N       targets run side by side (default 1; the machine's cores
#                  are the sensible bound)
#   --build-dir D  where the targets are built and the campaign's files go
#                  (default build-fuzz/ at the top of the repository)
#   --no-build     runs the targets already built in D
#   --report       runs nothing: prints the table of the last campaign in D
#                  again, from its logs (also for targets that were stopped
#                  and left no row of their own)
#   -h, --help     prints this
#
# A target stopped with SIGINT (kill -INT on its pid) ends its run there and
# counts as "stopped", not failed, with its figures so far.
#
# At least one of --runs and --seconds is needed. Each target starts from its
# seed corpus in fuzz/corpus/<target>/, which is only read; what it finds goes
# to a fresh scratch corpus in D/campaign/corpus/<target>/. Logs are in
# D/campaign/logs/, failing inputs in D/campaign/artifacts/, and the table is
# also written to D/campaign/summary.txt.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=targets.sh
. "$here/targets.sh"
repo=$(cd "$here/.." && pwd)
runs=""
seconds=""
jobs=1
build_dir="$repo/build-fuzz"
build=1
report=0
targets=()

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --report) report=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ "$report" = 0 ] && [ -z "$runs" ] && [ -z "$seconds" ]; then
  echo "campaign: give --runs N or --seconds N (see --help)" >&2
  exit 2
fi
for n in "$runs" "$seconds" "$jobs"; do
  if [ -n "$n" ] && ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "campaign: not a positive number: $n" >&2
    exit 2
  fi
done
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

out="$build_dir/campaign"
if [ "$report" = 0 ]; then
  if [ "$build" = 1 ]; then build_targets "$build_dir" || exit 1; fi
  sanitizer_env
  mkdir -p "$out/logs" "$out/artifacts" "$out/results"
fi

# Runs one target; its row of the table goes to $out/results/<target>.
run_target() {
  local t=$1
  local bin="$build_dir/$t" seeds="$here/corpus/$t" work="$out/corpus/$t"
  local log="$out/logs/$t.log" row="$out/results/$t"
  rm -rf "$work" "$out/artifacts/$t-"* "$row"
  mkdir -p "$work"
  date +%s >"$out/results/$t.started"
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "$t|0|0|-|-|0|0|no target or no seed corpus" >"$row"
    return
  fi
  local args=("${fuzz_common_args[@]}" -artifact_prefix="$out/artifacts/$t-")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ -n "$seconds" ] && args+=(-max_total_time="$seconds")
  local dict
  dict=$(dict_for "$t")
  [ -n "$dict" ] && args+=(-dict="$dict")

  local started status=0
  started=$(date +%s)
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  local took=$(($(date +%s) - started))
  describe "$t" "$log" "$work" "$status" "$took" >"$row"
}

# The first group of a pattern's last match in a file; empty if none.
last_match() { sed -nE "s/$1/\\1/p" "$2" | tail -n 1; }

# One row: target|executions|exec/s|cov|ft|corpus files|seconds|result.
describe() {
  local t=$1 log=$2 work=$3 status=$4 took=$5
  local execs rate cov ft files result
  execs=$(last_match '^stat::number_of_executed_units: *([0-9]+).*' "$log")
  # A run cut short prints no final figures: its last status line tells.
  [ -z "$execs" ] && execs=$(last_match '^#([0-9]+)[[:space:]].*' "$log")
  execs=${execs:-0}
  rate=$(last_match '^stat::average_exec_per_sec: *([0-9]+).*' "$log")
  if [ -z "$rate" ]; then
    [[ "$took" =~ ^[0-9]+$ ]] && rate=$((execs / (took > 0 ? took : 1))) || rate=-
  fi
  cov=$(last_match '^#[0-9]+.* cov: ([0-9]+).*' "$log")
  ft=$(last_match '^#[0-9]+.* ft: ([0-9]+).*' "$log")
  files=$(find "$work" -type f | wc -l)
  if [ "$status" -eq 0 ] && ! log_shows_failure "$log"; then
    result=ok
  elif grep -q 'libFuzzer: run interrupted' "$log" && ! log_shows_failure "$log"; then
    result="stopped (interrupted)"
  else
    local artifact kind
    artifact=$(last_match '.*Test unit written to (.*)$' "$log")
    kind=$(sed -nE 's/.*ERROR: ((AddressSanitizer|LeakSanitizer|libFuzzer): [a-z-]+).*/\1/p;
                    s/.*(runtime error):.*/\1/p' "$log" | head -n 1)
    result="FAILED (exit $status${kind:+, $kind})${artifact:+ $artifact}"
  fi
  echo "$t|$execs|$rate|${cov:--}|${ft:--}|$files|$took|$result"
}

# A row for a target whose run left none (stopped from outside, or the
# campaign itself was): made from its log as it is.
row_from_log() {
  local t=$1 log="$out/logs/$t.log" status=1 took=-
  grep -q 'libFuzzer: run interrupted' "$log" && status=72
  grep -qE '^Done [0-9]+ runs' "$log" && status=0
  [ -f "$out/results/$t.started" ] &&
    took=$(($(stat -c %Y "$log") - $(cat "$out/results/$t.started")))
  describe "$t" "$log" "$out/corpus/$t" "$status" "$took" >"$out/results/$t"
}

limit_desc="${runs:+$runs runs}${runs:+${seconds:+ or }}${seconds:+$seconds s} per target"
if [ "$report" = 0 ]; then
  echo "== campaign: ${#targets[@]} targets, $limit_desc, $jobs at a time; logs in $out/logs"
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "-- $(date -u +%H:%M:%S) start $t"
    (
      run_target "$t"
      echo "-- $(date -u +%H:%M:%S) done $t: $(cut -d'|' -f8 "$out/results/$t")"
    ) &
  done
  wait
else
  limit_desc="the last run in $out"
  for t in "${targets[@]}"; do
    log="$out/logs/$t.log" row="$out/results/$t"
    if [ -f "$log" ] && { [ ! -f "$row" ] || [ "$row" -ot "$log" ]; }; then row_from_log "$t"; fi
  done
fi

table() {
  printf '%-22s %12s %8s %7s %8s %8s %7s  %s\n' target executions exec/s cov ft corpus seconds \
    result
  for t in "${targets[@]}"; do
    [ -f "$out/results/$t" ] || echo "$t|-|-|-|-|-|-|FAILED (no result: the run did not finish)" \
      >"$out/results/$t"
    IFS='|' read -r name execs rate cov ft files took result <"$out/results/$t"
    printf '%-22s %12s %8s %7s %8s %8s %7s  %s\n' "$name" "$execs" "$rate" "$cov" "$ft" "$files" \
      "$took" "$result"
  done
}
echo "== campaign summary ($limit_desc)"
table | tee "$out/summary.txt"
if grep -q '|FAILED\||no target' "${targets[@]/#/$out/results/}"; then
  for t in "${targets[@]}"; do
    if grep -q '|FAILED\||no target' "$out/results/$t"; then
      [ -f "$out/logs/$t.log" ] || continue
      echo "-- $t: the end of its log ($out/logs/$t.log):"
      tail -n 40 "$out/logs/$t.log"
    fi
  done
  exit 1
fi
