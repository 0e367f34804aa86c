#!/usr/bin/env python3
"""The browser end-to-end test: the dev panel served over HTTPS from a public
origin in the lab (and over plain HTTP from localhost, as a panel developer
runs it), driven in headless Debian Chromium and Debian Firefox ESR
inside the lab's desktop namespace (e2e.mjs, once per browser), so the
browsers reach the lab and nothing else.

The test makes a CA of its own with openssl and a certificate for the panel's
address (192.168.1.2). Each browser trusts the CA through its NSS database
(certutil): Chromium's $HOME/.pki/nssdb, Firefox's profile. The router's wget
trusts it through a wgetrc bound over /etc/wgetrc in the router's mount
namespace, so the install downloads its bootstrap from the HTTPS origin.

    python3 tests/browser/test_browser.py [--helper PATH] [--screenshots DIR] [--browser NAME] [--only REGEX]

Needs root (exits 77, skipped, where network namespaces cannot be made),
/usr/bin/chromium, /usr/bin/firefox-esr, certutil and Node.js; installs the
npm drivers from package-lock.json with `npm ci` when node_modules lacks them.
Never downloads a browser.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import labkit as lab

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_HELPER = os.path.join(ROOT, "build", "apps", "install-helper", "lumora-install-helper")
ROUTER = lab.GATEWAY_IP
ROUTER_PASSWORD = "lab-browser-router-pass"
PANEL_PORT = 3443
FOREIGN_PORT = 3444
PANEL_ORIGIN = "https://%s:%d" % (lab.DESKTOP_IP, PANEL_PORT)
FOREIGN_ORIGIN = "https://%s:%d" % (lab.DESKTOP_IP, FOREIGN_PORT)
# Pages on the desktop itself, as a panel developer runs the dev panel: the
# helper allows the first, not the second.
LOCAL_PORT = 3000
LOCAL_FOREIGN_PORT = 3001
LOCAL_ORIGIN = "http://localhost:%d" % LOCAL_PORT
LOCAL_FOREIGN_ORIGIN = "http://localhost:%d" % LOCAL_FOREIGN_PORT
MISMATCH_ADDR = "127.0.0.1:38472"
BROWSERS = {"chromium": "/usr/bin/chromium", "firefox": "/usr/bin/firefox-esr"}
DRIVERS = ("playwright-core", "puppeteer-core", "axe-core")


def ensure_node_modules():
    if all(os.path.exists(os.path.join(HERE, "node_modules", d, "package.json")) for d in DRIVERS):
        return
    print("installing %s with npm ci" % " and ".join(DRIVERS), flush=True)
    # Only the npm packages: no browser download is ever run (we use Debian's browsers).
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1", PUPPETEER_SKIP_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=HERE, env=env, check=True)


def trust_ca(nssdb, ca):
    """An NSS database at `nssdb` that trusts `ca` to identify web servers."""
    os.makedirs(nssdb, mode=0o700, exist_ok=True)
    db = "sql:" + nssdb
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", db, "-n", "Lumora lab test CA", "-t", "C,,", "-i", ca], check=True)


def hold_bootstraps(bootstrap, hold):
    """Makes the bootstrap say "bootstrap: held" and wait while the file `hold`
    exists, so that a test can keep installs running for as long as it needs
    them (the helper's cap on running installs); the router sees the file,
    which is outside its /tmp. Without the file the bootstrap is as before."""
    with open(bootstrap, encoding="utf-8") as f:
        lines = f.read().split("\n", 1)
    wait = 'if [ -e %s ]; then echo "bootstrap: held"; while [ -e %s ]; do sleep 0.1; done; fi\n' % (hold, hold)
    with open(bootstrap, "w", encoding="utf-8") as f:
        f.write(lines[0] + "\n" + wait + lines[1])


def repeat_a_line(bootstrap):
    """Makes the bootstrap print one line twice at once, so that every install
    has two identical router lines, the same timestamp included: two events
    that only their ids tell apart."""
    with open(bootstrap, encoding="utf-8") as f:
        lines = f.read().split("\n", 1)
    with open(bootstrap, "w", encoding="utf-8") as f:
        f.write(lines[0] + "\necho 'bootstrap: twice'\necho 'bootstrap: twice'\n" + lines[1])


def run_browser(the_lab, name, helper_binary, keyring_env, work, screenshots, only=None):
    """One browser's run of e2e.mjs against a fresh helper; gives True when it passed."""
    helper_env = dict(keyring_env, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=PANEL_ORIGIN + "," + LOCAL_ORIGIN)
    helper = the_lab.start_helper(helper_binary, env=helper_env)
    # A second helper whose pin for the router is from before a reset.
    stale = the_lab.start_helper(helper_binary, env=helper_env, addr=MISMATCH_ADDR,
                                 state={ROUTER: "SHA256:the-key-the-router-had-before-its-reset"})
    home = os.path.join(work, "home-" + name)
    profile = os.path.join(work, "profile-" + name)
    # Chromium on Linux reads the user's NSS database, Firefox its profile's.
    trust_ca(os.path.join(home, ".pki", "nssdb") if name == "chromium" else profile, the_lab.tls["ca"])
    os.makedirs(profile, exist_ok=True)
    env = {
        "BROWSER": name,
        "HOME": home,
        "BROWSER_PROFILE": profile,
        "PANEL_ORIGIN": PANEL_ORIGIN,
        "FOREIGN_ORIGIN": FOREIGN_ORIGIN,
        "LOCAL_ORIGIN": LOCAL_ORIGIN,
        "LOCAL_FOREIGN_ORIGIN": LOCAL_FOREIGN_ORIGIN,
        "HELPER_URL": helper.url,
        "MISMATCH_HELPER_URL": stale.url,
        "ROUTER_IP": ROUTER,
        "ROUTER_PASSWORD": ROUTER_PASSWORD,
        "ROUTER_FINGERPRINT": the_lab.fingerprint(ROUTER, "ecdsa"),
        "SCREENSHOTS": screenshots,
        "HOLD_FILE": os.path.join(work, "hold"),
    }
    print("---- %s ----" % name, flush=True)
    pattern = ["--test-name-pattern=" + only] if only else []
    proc = the_lab.run_in_desktop(["node", "--test", "--test-concurrency=1", *pattern, os.path.join(HERE, "e2e.mjs")],
                                  env=env, timeout=900)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    if proc.returncode != 0:
        print("---- helper output ----\n" + helper.output(), flush=True)
    helper.stop()
    stale.stop()
    return proc.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default=os.environ.get("HELPER_BINARY", DEFAULT_HELPER))
    parser.add_argument("--screenshots", default=os.environ.get("SCREENSHOTS",
                        os.path.join(ROOT, "build", "browser-screenshots")))
    parser.add_argument("--browser", action="append", choices=sorted(BROWSERS),
                        help="run only this browser (repeatable); default both")
    parser.add_argument("--only", metavar="REGEX", help="run only the tests whose names match (node --test-name-pattern)")
    args = parser.parse_args()

    lab.exit_if_unavailable()
    names = args.browser or list(BROWSERS)
    for tool in [BROWSERS[n] for n in names] + [shutil.which(t) for t in ("node", "npm", "certutil")]:
        if not tool or not os.access(tool, os.X_OK):
            sys.exit("missing a browser, node, npm or certutil: run scripts/install-deps.sh")
    ensure_node_modules()
    screenshots = os.path.abspath(args.screenshots)
    os.makedirs(screenshots, exist_ok=True)
    for old in os.listdir(screenshots):
        if old.endswith(".png"):
            os.remove(os.path.join(screenshots, old))

    # Outside /tmp: the router mounts a tmpfs there and reads the CA from here.
    work = tempfile.mkdtemp(prefix="lumora-browser-", dir="/var/tmp")
    os.chmod(work, 0o755)
    try:
        tls = lab.make_test_ca(os.path.join(work, "tls"), lab.DESKTOP_IP)
        wgetrc = lab.wget_trusting(tls["ca"], work)
        router = lab.Dropbear(password=ROUTER_PASSWORD, tmpfs=("/tmp", "/usr/libexec"), binds=[(wgetrc, "/etc/wgetrc")])
        with lab.Lab(hosts={ROUTER: router}) as the_lab:
            the_lab.tls = tls
            keyring_env = the_lab.start_keyring()
            bootstrap = lab.write_bootstrap(os.path.join(work, "ax3000t-bootstrap.sh"), origin=PANEL_ORIGIN)
            hold_bootstraps(bootstrap, os.path.join(work, "hold"))
            repeat_a_line(bootstrap)
            lab.start_dev_panel(the_lab, PANEL_PORT, bootstrap, tls=tls)
            lab.start_dev_panel(the_lab, FOREIGN_PORT, bootstrap, tls=tls)
            lab.start_dev_panel(the_lab, LOCAL_PORT, bootstrap, bind="localhost")
            lab.start_dev_panel(the_lab, LOCAL_FOREIGN_PORT, bootstrap, bind="localhost")
            failed = [n for n in names if not run_browser(the_lab, n, args.helper, keyring_env, work, screenshots, args.only)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        sys.exit("browser end-to-end test failed in: " + ", ".join(failed))
    print("browser end-to-end tests passed in %s; screenshots in %s" % (", ".join(names), screenshots), flush=True)


if __name__ == "__main__":
    main()
