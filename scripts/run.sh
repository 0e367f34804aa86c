#!/usr/bin/env bash
# Installs what building and running the helper needs (no test tools), builds
# an optimised helper and runs it in the foreground with its defaults
# (http://127.0.0.1:38471). Configuration comes from the environment; see the
# README.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --runtime
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target lumora-install-helper
exec ./build/apps/install-helper/lumora-install-helper
