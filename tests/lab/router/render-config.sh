# The lab router's render script: writes the status document that the
# bootstrap left for it to the path given as its argument.
dir=/usr/libexec/lumora-controller
if [ -f "$dir/noisy" ]; then echo "render: writing $1"; fi
cat "$dir/status.json" > "$1"
