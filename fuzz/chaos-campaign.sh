#!/usr/bin/env bash
# A chaos campaign: builds the helper and its trust command with
# AddressSanitizer and UBSan, then runs bench/chaos.py in rounds, one after
# another, for a number of hours or minutes (as root: each round makes a lab
# of its own), and prints a table: each round's seed, length, clients, installs
# followed, /health probes, the worst /health answer (and the worst less the
# time the helper's loop waited for a core), how many were over the limit, and
# the result (ok, or what failed). Exits non-zero when any round
# failed; the helper's output of a failed round (its sanitizer report) is kept.
#
#   fuzz/chaos-campaign.sh (--hours N | --minutes N) [--round-seconds N]
#                          [--build-dir DIR] [--no-build] [--stop-on-failure]
#                          [-- CHAOS-OPTIONS...]
#   fuzz/chaos-campaign.sh --report [--build-dir DIR]
#
#   --hours N, --minutes N  how long the campaign runs (rounds that would
#                  pass the end are shortened to fit; none shorter than 30 s)
#   --round-seconds N  length of a round (default 300)
#   --build-dir D  the sanitizer build (default build-asan/ at the top of the
#                  repository); the campaign's files go to D/chaos-campaign/
#   --no-build     runs the helper already built in D
#   --stop-on-failure  ends the campaign at the first failed round
#   --report       runs nothing: prints the table of the last campaign in D
#   -- OPTIONS     passed to every round of bench/chaos.py (e.g. --clients 150)
#   -h, --help     prints this
#
# A round is bench/chaos.py --seconds N with a fresh seed; its output is in
# D/chaos-campaign/logs/round-<n>.log, the helper's output of a failed round
# in D/chaos-campaign/logs/round-<n>.helper.log, and the table also in
# D/chaos-campaign/summary.txt. Run `bench/chaos.py ... --seed S` to repeat
# a round's choices (not its timing). SIGINT or SIGTERM ends the running round
# (it cleans up its lab) and prints the table so far.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
minutes=""
round_seconds=300
build_dir="$repo/build-asan"
build=1
report=0
stop_on_failure=0
chaos_args=()

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --hours) minutes=$(($2 * 60)); shift 2 ;;
    --minutes) minutes="$2"; shift 2 ;;
    --round-seconds) round_seconds="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --stop-on-failure) stop_on_failure=1; shift ;;
    --report) report=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; chaos_args=("$@"); break ;;
    *) echo "chaos-campaign: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
out="$build_dir/chaos-campaign"

table() {
  printf '%-5s %-10s %7s %8s %9s %7s %9s %7s %5s  %s\n' round seed seconds clients installs probes \
    worst-ms own-ms over result
  local f
  for f in $(ls "$out"/results/round-*.json 2>/dev/null | sort -V); do
    python3 - "$f" <<'EOF'
import json, os, sys
path = sys.argv[1]
r = json.load(open(path))
n = os.path.basename(path)[len("round-"):-len(".json")]
result = "ok" if r["ok"] else "FAILED: " + r["reason"][:300]
print("%-5s %-10s %7.0f %8d %9s %7d %9.1f %7.1f %5d  %s" % (
    n, r["seed"], r["seconds"], r["clients"], "%d/%d" % (r["ended"], r["followed"]), r["probes"],
    r["worstMs"], r.get("worstOwnMs", 0), r["overLimit"], result))
EOF
  done
}

if [ "$report" = 1 ]; then
  echo "== chaos campaign: the last run in $out"
  table
  exit 0
fi
if [ -z "$minutes" ] || ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]] || ! [[ "$round_seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "chaos-campaign: give --hours N or --minutes N, whole and positive (see --help)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "chaos-campaign: run as root (each round makes network namespaces)" >&2
  exit 2
fi

if [ "$build" = 1 ]; then
  cmake -S "$repo" -B "$build_dir" -DLUMORA_SANITIZE=address,undefined -DLUMORA_WERROR=ON >/dev/null
  cmake --build "$build_dir" -j2 --target lumora-install-helper lumora-install-helper-trust
fi
helper="$build_dir/apps/install-helper/lumora-install-helper"
trust="$build_dir/apps/install-helper/lumora-install-helper-trust"
rm -rf "$out"
mkdir -p "$out/logs" "$out/results"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

running=""
stopped=0
on_signal() {
  stopped=1
  [ -n "$running" ] && kill -TERM "$running" 2>/dev/null || true
}
trap on_signal INT TERM

end=$(($(date +%s) + minutes * 60))
n=0
echo "== chaos campaign: $minutes minutes in rounds of $round_seconds s against $helper; logs in $out/logs"
while [ "$stopped" = 0 ]; do
  left=$((end - $(date +%s)))
  [ "$left" -lt 30 ] && break
  seconds=$((left < round_seconds ? left : round_seconds))
  n=$((n + 1))
  seed=$((RANDOM * 32768 + RANDOM))
  echo "-- $(date -u +%H:%M:%S) round $n: $seconds s, seed $seed"
  status=0
  python3 "$repo/bench/chaos.py" --helper "$helper" --trust "$trust" --seconds "$seconds" --seed "$seed" \
    --result "$out/results/round-$n.json" --keep-log "$out/logs/round-$n.helper.log" \
    "${chaos_args[@]}" >"$out/logs/round-$n.log" 2>&1 &
  running=$!
  wait "$running" || status=$?
  # A wait cut short by a signal: the round is still ending (its lab being removed).
  while kill -0 "$running" 2>/dev/null; do wait "$running" || status=$?; done
  running=""
  if [ ! -f "$out/results/round-$n.json" ]; then
    reason="no result (exit $status); see $out/logs/round-$n.log"
    [ "$stopped" = 1 ] && reason="stopped"
    python3 -c 'import json,sys; json.dump({"ok": sys.argv[3] == "stopped", "reason": sys.argv[3], "seed": int(sys.argv[1]),
"seconds": float(sys.argv[2]), "clients": 0, "followed": 0, "ended": 0, "probes": 0, "worstMs": 0, "overLimit": 0},
open(sys.argv[4], "w"))' "$seed" "$seconds" "$reason" "$out/results/round-$n.json"
  fi
  echo "-- $(date -u +%H:%M:%S) round $n: $(tail -n 1 "$out/logs/round-$n.log" | cut -c1-300)"
  if [ "$status" != 0 ] && [ "$stop_on_failure" = 1 ]; then break; fi
done

echo "== chaos campaign summary ($n rounds)"
table | tee "$out/summary.txt"
if grep -l '"ok": false' "$out"/results/round-*.json >/dev/null 2>&1; then exit 1; fi
