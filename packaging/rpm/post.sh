# Turns the helper's user unit on for every user's next graphical session, on
# the first install only ($1 is 1), so that an administrator's later choice
# survives upgrades.
if [ "$1" -eq 1 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --global enable lumora-install-helper.service >/dev/null 2>&1 || true
fi
exit 0
