#!/usr/bin/env bash
# A complete install against the lab's simulated router, its events printed as
# they come. Run as root on a fresh Debian 12 machine: installs what the demo
# alone needs and is missing (scripts/install-deps.sh --lab-demo), builds the
# helper, then runs tools/lab_demo.py (options are passed on: --hold keeps the
# lab up afterwards, --no-save-profile skips the keyring).
# Nothing leaves the lab's own network namespaces, which are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "the lab makes network namespaces: run this as root" >&2
  exit 1
fi
bash scripts/install-deps.sh --lab-demo
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target lumora-install-helper >/dev/null
exec python3 tools/lab_demo.py --helper build/apps/install-helper/lumora-install-helper "$@"
