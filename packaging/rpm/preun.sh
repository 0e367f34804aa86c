# Removes the global enablement that the install made, on removal only ($1 is
# 0, not an upgrade); running helpers end with the user's session or with
# `systemctl --user stop lumora-install-helper`.
if [ "$1" -eq 0 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --global disable lumora-install-helper.service >/dev/null 2>&1 || true
fi
exit 0
