# The lab router's bootstrap. The test serves it from the panel origin with its
# settings written in front of this body:
#   PANEL_ORIGIN    where the render script is fetched from
#   STATUS_JSON     the status document the render script will write
#   RENDER_NOISE    1: the render script also prints a line of its own
#   LONG_LINE       1: print one line longer than the helper keeps
#   BOOTSTRAP_HANG  1: print "bootstrap: waiting for packages" and wait
#   BOOTSTRAP_EXIT  the exit status of the script
# Its output has every shape the helper must log: CR LF, an empty line, a line
# on standard error and a last line without LF.
echo "bootstrap: installing the controller"
printf 'bootstrap: a line with CR LF\r\n'
echo ""
echo "bootstrap: a warning on standard error" >&2
dir=/usr/libexec/lumora-controller
mkdir -p "$dir" || exit 1
wget -q -O "$dir/render-config.sh" "$PANEL_ORIGIN/install/render-config.sh" || exit 1
printf '%s' "$STATUS_JSON" > "$dir/status.json" || exit 1
if [ "$RENDER_NOISE" = 1 ]; then : > "$dir/noisy"; else rm -f "$dir/noisy"; fi
if [ "$LONG_LINE" = 1 ]; then
  head -c 1100000 /dev/zero | tr '\0' x
  echo
  echo "bootstrap: after the long line"
fi
if [ "$BOOTSTRAP_HANG" = 1 ]; then
  echo "bootstrap: waiting for packages"
  sleep 300
fi
printf 'bootstrap: done'
exit "$BOOTSTRAP_EXIT"
