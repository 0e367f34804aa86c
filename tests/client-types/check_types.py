#!/usr/bin/env python3
"""Type-checks tests/client-types/usage.ts, a page that uses the pages' client
(packages/install-helper-client/index.d.ts) in every way docs/API.md and
docs/USING.md describe, with the pinned TypeScript compiler (tsc --strict).

Installs the compiler from package-lock.json with `npm ci` when node_modules
lacks it (the npm registry only; nothing else is downloaded)."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TSC = os.path.join(HERE, "node_modules", "typescript", "bin", "tsc")


def main():
    if not shutil.which("node") or not shutil.which("npm"):
        sys.exit("missing node or npm: run scripts/install-deps.sh")
    if not os.path.exists(TSC):
        print("installing typescript with npm ci", flush=True)
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=HERE, check=True)
    version = subprocess.run(["node", TSC, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    proc = subprocess.run(["node", TSC, "--strict", "-p", os.path.join(HERE, "tsconfig.json")],
                          capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    if proc.returncode != 0:
        sys.exit("the client's declarations do not admit what the documents describe (%s)" % version)
    print("usage.ts type-checks with %s --strict" % version)


if __name__ == "__main__":
    main()
