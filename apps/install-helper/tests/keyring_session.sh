#!/bin/sh
# Runs a command inside a private D-Bus session bus with a gnome-keyring-daemon
# of its own (the Secret Service), in a throwaway home directory, so that the
# keyring tests never touch the user's keyring.
#
#   keyring_session.sh [--no-login|--no-service] command [args...]
#
# By default the daemon is unlocked from the start with a "login" collection.
# With --no-login it starts without one (the default-alias case); with
# --no-service the bus has no Secret Service at all and cannot start one.
# The command sees LUMORA_TEST_KEYRING=login|no-login|no-service, the daemon's password in
# LUMORA_TEST_KEYRING_PASSWORD and its PID in LUMORA_TEST_KEYRING_PID. When the
# tools are missing it runs the command with LUMORA_TEST_KEYRING_MISSING set
# instead, and the tests skip themselves with that reason.
set -u

mode=login
case "${1:-}" in
  --no-login) mode=no-login; shift ;;
  --no-service) mode=no-service; shift ;;
esac

if [ "${1:-}" = "--inside-session" ]; then
  shift
  mode=$1
  root=$2
  shift 2
  export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share"
  export XDG_CONFIG_HOME="$root/home/.config" XDG_RUNTIME_DIR="$root/run"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  if [ "$mode" = no-service ]; then
    export LUMORA_TEST_KEYRING="$mode"
    exec "$@"
  fi
  password=keyring-test-password
  if [ "$mode" = login ]; then
    printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$root/daemon.log" 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets </dev/null >"$root/daemon.log" 2>&1 &
  fi
  daemon=$!
  # Wait until the daemon owns the Secret Service name (asking the bus does not
  # start one by activation).
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "keyring_session.sh: gnome-keyring-daemon did not start:" >&2
      cat "$root/daemon.log" >&2
      kill "$daemon" 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
  export LUMORA_TEST_KEYRING="$mode" LUMORA_TEST_KEYRING_PID="$daemon"
  export LUMORA_TEST_KEYRING_PASSWORD="$password"
  "$@"
  rc=$?
  kill -CONT "$daemon" 2>/dev/null
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $rc
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    LUMORA_TEST_KEYRING_MISSING="$tool is not installed (scripts/install-deps.sh installs it)"
    export LUMORA_TEST_KEYRING_MISSING
    exec "$@"
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/keyring-session-XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
# A session bus that knows no services to start on demand.
cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
config=
if [ "$mode" = no-service ]; then
  config="--config-file=$root/bus.conf"
fi
# dbus-run-session ends the bus when the command ends.
dbus-run-session $config -- "$0" --inside-session "$mode" "$root" "$@"
