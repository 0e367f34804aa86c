# On the first install ($1 is 1), turns the helper's user unit on for every
# user's graphical sessions (so that an administrator's later choice survives
# upgrades) and starts it for the users in a graphical session now, so that the
# panel finds it without a new login. On an upgrade, restarts the helpers that
# run, on the new binary.
unit=lumora-install-helper.service

for_each_user() {
  [ -d /run/systemd/system ] || return 0
  command -v loginctl >/dev/null 2>&1 || return 0
  for user in $(loginctl list-users --no-legend 2>/dev/null | awk '{ print $2 }'); do
    "$@" "$user" || true
  done
}

start_in_session() {
  systemctl --user -M "$1@" daemon-reload >/dev/null 2>&1 || return 0
  if systemctl --user -M "$1@" is-active --quiet graphical-session.target; then
    systemctl --user -M "$1@" start "$unit" >/dev/null 2>&1
  fi
}

restart_running() {
  systemctl --user -M "$1@" daemon-reload >/dev/null 2>&1 || return 0
  systemctl --user -M "$1@" try-restart "$unit" >/dev/null 2>&1
}

if command -v systemctl >/dev/null 2>&1; then
  if [ "$1" -eq 1 ]; then
    systemctl --global enable "$unit" >/dev/null 2>&1 || true
    for_each_user start_in_session
  else
    for_each_user restart_running
  fi
fi
exit 0
