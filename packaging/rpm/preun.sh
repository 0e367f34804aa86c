# On removal ($1 is 0, not an upgrade): stops the helper for every logged-in
# user and removes the global enablement that the install made.
unit=lumora-install-helper.service

stop_for_users() {
  [ -d /run/systemd/system ] || return 0
  command -v loginctl >/dev/null 2>&1 || return 0
  for user in $(loginctl list-users --no-legend 2>/dev/null | awk '{ print $2 }'); do
    systemctl --user -M "$user@" stop "$unit" >/dev/null 2>&1 || true
  done
}

if [ "$1" -eq 0 ] && command -v systemctl >/dev/null 2>&1; then
  stop_for_users
  systemctl --global disable "$unit" >/dev/null 2>&1 || true
fi
exit 0
