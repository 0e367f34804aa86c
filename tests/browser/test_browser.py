#!/usr/bin/env python3
"""The browser end-to-end test: builds the lab with the dev panel and the helper
in it (tools/lab_demo.py's PanelLab) and runs e2e.mjs in headless Chromium
inside the lab's desktop namespace, so the browser reaches the lab and nothing
else.

    python3 tests/browser/test_browser.py [--helper PATH] [--screenshot FILE]

Needs root (exits 77, skipped, where network namespaces cannot be made),
/usr/bin/chromium and Node.js; installs playwright-core from package-lock.json
with `npm ci` when node_modules lacks it. Never downloads a browser.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import lab_demo  # noqa: E402
from lab_demo import lab  # noqa: E402

FOREIGN_PORT = 3001


def ensure_node_modules():
    marker = os.path.join(HERE, "node_modules", "playwright-core", "package.json")
    if os.path.exists(marker):
        return
    print("installing playwright-core with npm ci", flush=True)
    # Only the npm package: its browser download is never run (we use Debian's Chromium).
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=HERE, env=env, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default=os.environ.get("HELPER_BINARY", lab_demo.DEFAULT_HELPER))
    parser.add_argument("--screenshot", default=os.environ.get("SCREENSHOT",
                        os.path.join(ROOT, "build", "dev-panel-completed.png")))
    args = parser.parse_args()

    lab.exit_if_unavailable()
    for tool in ("/usr/bin/chromium", shutil.which("node"), shutil.which("npm")):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit("missing Chromium, node or npm: run scripts/install-deps.sh")
    ensure_node_modules()
    screenshot = os.path.abspath(args.screenshot)
    os.makedirs(os.path.dirname(screenshot), exist_ok=True)
    if os.path.exists(screenshot):
        os.remove(screenshot)

    with lab_demo.PanelLab(args.helper, foreign_port=FOREIGN_PORT) as pl:
        env = {
            "PANEL_ORIGIN": lab_demo.PANEL_ORIGIN,
            "FOREIGN_ORIGIN": pl.foreign_origin,
            "HELPER_URL": pl.helper.url,
            "ROUTER_IP": lab_demo.ROUTER,
            "ROUTER_PASSWORD": lab_demo.ROUTER_PASSWORD,
            "ROUTER_FINGERPRINT": pl.router_fingerprint(),
            "SCREENSHOT": screenshot,
        }
        proc = pl.lab.run_in_desktop(["node", "--test", os.path.join(HERE, "e2e.mjs")],
                                     env=env, timeout=900)
        sys.stdout.write(proc.stdout)
        sys.stderr.write(proc.stderr)
        if proc.returncode != 0:
            print("---- helper output ----\n" + pl.helper.output(), flush=True)
            sys.exit(1)
    if not os.path.exists(screenshot):
        sys.exit("no screenshot at " + screenshot)
    print("browser end-to-end test passed; screenshot " + screenshot, flush=True)


if __name__ == "__main__":
    main()
