#!/bin/bash
# Runs a test binary with every mutex taken while another is held reported,
# each once, with its call stack resolved:
#   tools/lock-nesting/lock-nesting.sh build/apps/install-helper/tests/unit_tests --gtest_filter=...
# Prints the reports and the test output's last line; exits with the tests'
# status. Nothing is written outside a temporary directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -shared -fPIC -O1 -o "$work/lock_nesting.so" "$here/lock_nesting.c" -ldl
status=0
LD_PRELOAD="$work/lock_nesting.so" "$binary" "$@" >"$work/out" 2>&1 || status=$?
reports=$(grep -c "lock taken while another is held" "$work/out" || true)
echo "reports: $reports"
awk '/lock taken while another is held/ { n++; print "---- " n; next }
     n && /\)\[0x[0-9a-f]*\]$/ { print }' "$work/out" |
  while read -r line; do
    case $line in
      ----*) echo "$line" ;;
      *"$(basename "$binary")("*)
        offset=$(sed -n 's/.*(\(+0x[0-9a-f]*\)).*/\1/p' <<<"$line")
        [ -n "$offset" ] && addr2line -f -C -e "$binary" "${offset#+}" | head -1 | cut -c1-160 ;;
      *) sed 's/^.*\///' <<<"$line" | cut -c1-160 ;;
    esac
  done
tail -n 1 "$work/out"
exit "$status"
