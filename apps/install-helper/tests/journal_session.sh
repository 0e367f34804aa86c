#!/bin/sh
# Runs a command with a systemd journal of its own: in a private mount
# namespace, a systemd-journald whose socket is at the usual place
# (/run/systemd/journal/socket) and which keeps its entries in memory under
# /run/log/journal, so that what the command logs can be read back with
# `journalctl -D "$LUMORA_TEST_JOURNAL_DIR"` and never reaches this machine's
# own journal.
#
#   journal_session.sh command [args...]
#
# Without root or journald the command runs with LUMORA_TEST_JOURNAL_MISSING
# set to the reason, and the tests that need a journal skip themselves.
set -u

if [ "${1:-}" = "--inside" ]; then
  shift
  conf=$1
  shift
  mkdir -p /run/systemd /run/log
  mount -t tmpfs tmpfs /run/systemd || exit 1
  mount -t tmpfs tmpfs /run/log || exit 1
  mkdir -p /run/systemd/journal /run/log/journal
  mount --bind "$conf" /etc/systemd/journald.conf || exit 1
  /lib/systemd/systemd-journald >/dev/null 2>&1 &
  journald=$!
  tries=0
  until [ -S /run/systemd/journal/socket ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$journald" 2>/dev/null; then
      echo "journal_session.sh: journald did not start" >&2
      kill "$journald" 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  LUMORA_TEST_JOURNAL_DIR=/run/log/journal "$@"
  status=$?
  kill "$journald" 2>/dev/null
  wait "$journald" 2>/dev/null
  exit "$status"
fi

journald=/lib/systemd/systemd-journald
reason=
if [ "$(id -u)" -ne 0 ]; then
  reason="needs root for a private mount namespace"
elif [ ! -x "$journald" ] || ! command -v journalctl >/dev/null 2>&1; then
  reason="systemd-journald or journalctl is missing"
elif ! command -v unshare >/dev/null 2>&1; then
  reason="unshare is missing"
fi
if [ -n "$reason" ]; then
  LUMORA_TEST_JOURNAL_MISSING="$reason" exec "$@"
fi

conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
# In memory, every entry kept (no rate limit), nothing forwarded anywhere.
printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\nRateLimitBurst=0\n' >"$conf"
unshare --mount --propagation private sh "$0" --inside "$conf" "$@"
