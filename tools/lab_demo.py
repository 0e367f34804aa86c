#!/usr/bin/env python3
"""A complete install against the lab's simulated router, with its events
printed as they come.

    sudo python3 tools/lab_demo.py [--helper PATH] [--hold]

(`bash tools/lab-demo.sh` installs what is missing and builds first.)

It makes the network-namespace lab of tests/lab (the labkit package): a "desktop" namespace
(192.168.1.2) and a "router" namespace (192.168.1.1, dropbear as its SSH
server), joined by one veth pair and linked to nothing else. In the desktop
namespace it starts a private keyring, the dev panel (tools/dev-panel) at
http://192.168.1.2:3000 serving the lab's bootstrap script, and the helper on
127.0.0.1:38471; then it does what a panel page does: health, scan, install
with the router's password, and follows the event stream to its last event.
Everything it started is removed on the way out, also on failure or Ctrl-C.

`PanelLab` is the same set-up for other programs.
"""

import argparse
import json
import os
import sys

import labkit as lab

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_HELPER = os.path.join(ROOT, "build", "apps", "install-helper", "lumora-install-helper")
PANEL_ORIGIN = lab.LAB_ORIGIN  # http://192.168.1.2:3000, where the router fetches the bootstrap
PANEL_PORT = 3000
ROUTER = lab.GATEWAY_IP
ROUTER_PASSWORD = "lab-demo-router-pass"
KEYRING_PASSWORD = "lab-demo-keyring-pass"


class PanelLab:
    """The lab with what an install from a page needs: the router, an unlocked
    keyring on a private session bus, the dev panel at PANEL_ORIGIN serving the
    lab's bootstrap script, and the helper allowing PANEL_ORIGIN. Use as a
    context manager; `foreign_port` also serves the panel from an origin that
    the helper does not allow."""

    def __init__(self, helper=DEFAULT_HELPER, status=None, foreign_port=None):
        self.helper_binary = helper
        self.status = status if status is not None else lab.STATUS
        self.foreign_port = foreign_port
        self.lab = None
        self.helper = None
        self.keyring_env = None
        self.page = None

    @property
    def foreign_origin(self):
        return "http://%s:%d" % (lab.DESKTOP_IP, self.foreign_port) if self.foreign_port else None

    def __enter__(self):
        self.lab = lab.Lab(hosts={ROUTER: lab.Dropbear(password=ROUTER_PASSWORD, tmpfs=("/tmp", "/usr/libexec"))})
        self.lab.__enter__()
        try:
            self.keyring_env = self.lab.start_keyring(KEYRING_PASSWORD)
            bootstrap = lab.write_bootstrap(os.path.join(self.lab.workdir, "ax3000t-bootstrap.sh"),
                                            origin=PANEL_ORIGIN, status=self.status)
            lab.start_dev_panel(self.lab, PANEL_PORT, bootstrap)
            if self.foreign_port:
                lab.start_dev_panel(self.lab, self.foreign_port, bootstrap)
            self.helper = self.lab.start_helper(
                self.helper_binary,
                env=dict(self.keyring_env, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=PANEL_ORIGIN),
            )
            self.page = lab.Page.in_lab(self.lab, self.helper, PANEL_ORIGIN)
        except BaseException:
            self.lab.close()
            raise
        return self

    def __exit__(self, *exc):
        self.lab.close()
        return False

    def router_fingerprint(self):
        """The host key the helper sees first: ecdsa heads its algorithm list."""
        return self.lab.fingerprint(ROUTER, "ecdsa")

    def call(self, method, path, token=None, body=None):
        """One request of the page, from the desktop namespace."""
        reply = self.page.call(method, path, token=token, body=body)
        if reply["status"] == 0:
            raise RuntimeError("%s %s: no answer: %s" % (method, path, reply.get("error")))
        return reply


# ---- the demo ----------------------------------------------------------------------------


def say(text=""):
    print(text, flush=True)


def print_event(event):
    clock = event.get("timestamp", "")[11:19]
    if event.get("state") == "running":
        say("  %s   | %s" % (clock, event.get("copyableLogChunk", "")))
        return
    mark = {"success": "ok", "failure": "FAILED"}.get(event["state"], event["state"])
    say("  %s %-6s %-21s %s" % (clock, mark, event["stage"], event["message"]))
    if event.get("code"):
        say("  %s        code: %s" % (" " * 8, event["code"]))
    for row in event.get("checklistDelta", []):
        details = " (%s)" % row["details"] if row.get("details") else ""
        say("  %s        [%s] %s%s" % (" " * 8, "x" if row["status"] == "success" else " ", row["label"], details))


def demo(helper, hold, save_profile):
    say("Building the lab: namespaces, dropbear on %s, a private keyring, the dev panel at %s and the helper..."
        % (ROUTER, PANEL_ORIGIN))
    with PanelLab(helper) as pl:
        say("  desktop namespace %s, router namespace %s; helper at %s (inside the desktop namespace)"
            % (pl.lab.desktop, pl.lab.router, pl.helper.url))
        say("  the router's host key: %s" % pl.router_fingerprint())
        say()

        say("GET /health (Origin: %s)" % PANEL_ORIGIN)
        health = json.loads(pl.call("GET", "/health")["body"])
        token = health["sessionToken"]
        say("  %s %s, per-tab token %s..., %d saved profile(s)"
            % (health["service"], health["version"], token[:8], len(health["savedCredentialProfiles"])))
        say()

        say("POST /scan (addresses without a router time out after 3 seconds each)")
        scan = json.loads(pl.call("POST", "/scan", token=token)["body"])
        for c in scan["candidates"]:
            say("  %-14s %-16s ssh=%-5s key=%-8s %s%s" % (
                c["ip"], c["source"], str(c["sshReachable"]).lower(), c["fingerprintState"],
                c.get("hostKeyFingerprint", ""), "  <- recommended" if c["recommended"] else ""))
        target = scan.get("recommendedTargetIp") or ROUTER
        say()

        request = {"targetIp": target, "password": ROUTER_PASSWORD, "saveProfile": save_profile}
        say("POST /install %s" % json.dumps(dict(request, password="********")))
        reply = pl.call("POST", "/install", token=token, body=request)
        if reply["status"] != 202:
            say("  refused: %d %s" % (reply["status"], reply["body"].strip()))
            return 1
        session_id = json.loads(reply["body"])["sessionId"]
        say("  202, session %s" % session_id)
        say()

        say("GET /events/%s?token=... (events as they come; | marks the router's output)" % session_id)
        events = pl.page.follow(session_id, token, on_event=print_event).events
        last = events[-1] if events else None
        say()

        final = last is not None and (last["stage"] == "completed" or last["state"] == "failure")
        ok = final and last["stage"] == "completed"
        state_file = os.path.join(pl.helper.config_home, "lumora-install-helper", "helper-state.json")
        if ok:
            say("Install completed. The helper's state file now pins the router's key%s:"
                % (" and holds the saved profile (its password is in the keyring)" if save_profile else ""))
            with open(state_file, encoding="utf-8") as f:
                say("  " + f.read().replace("\n", "\n  "))
        else:
            say("Install did not complete: %s" % (last["code"] if final else "the event stream ended before the run's last event"))
            say("Helper output:\n" + pl.helper.output())
        if hold:
            say()
            say("The lab stays up until you press Enter. Try for instance:")
            say("  ip netns exec %s curl -s -H 'Origin: %s' %s/health" % (pl.lab.desktop, PANEL_ORIGIN, pl.helper.url))
            say("  ip netns exec %s curl -s %s/" % (pl.lab.desktop, PANEL_ORIGIN))
            try:
                input()
            except EOFError:
                pass
        say("Removing the lab.")
        return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default=os.environ.get("HELPER_BINARY", DEFAULT_HELPER),
                        help="the helper binary (default build/apps/install-helper/lumora-install-helper)")
    parser.add_argument("--hold", action="store_true", help="keep the lab up after the install until Enter")
    parser.add_argument("--no-save-profile", action="store_true",
                        help="install without saving the password as a profile in the keyring")
    args = parser.parse_args()
    reason = lab.unavailable_reason()
    if reason:
        sys.exit("cannot make the lab: " + reason)
    if not os.access(args.helper, os.X_OK):
        sys.exit("no helper binary at %s: build it first (bash tools/lab-demo.sh does)" % args.helper)
    try:
        sys.exit(demo(args.helper, args.hold, not args.no_save_profile))
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
