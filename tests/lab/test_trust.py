#!/usr/bin/env python3
"""The trust reset command against a running helper in the lab.

A router whose pinned key no longer matches (as after a reset or reflash) is
refused; `lumora-install-helper-trust forget-host` through the running
helper's control socket lets the next install pin the key it presents then.
Forgetting a profile removes its keyring item (a real gnome-keyring on a
private session bus). Resets made while an install saves its pin and profile
lose nothing on either side, and with the helper stopped the command edits the
file itself under the helper's lock. After a forgotten key no saved password
goes to the host that answers at that address now.

    python3 tests/lab/test_trust.py [unittest options]

Needs root; exits 77 (skipped) where network namespaces cannot be made.
"""

import json
import os
import sys
import threading
import unittest

import labkit as lab
from labkit import Dropbear, LabTestCase, Page, RecordingSSH, TestPanel

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "..", "build", "apps", "install-helper")
HELPER = os.environ.get("HELPER_BINARY", os.path.join(BUILD, "lumora-install-helper"))
TRUST = os.environ.get("TRUST_BINARY", os.path.join(BUILD, "lumora-install-helper-trust"))
ORIGIN = lab.LAB_ORIGIN
ROUTER = lab.GATEWAY_IP
PASSWORD = "r0uter-Pa55-trust"
PROFILE = "root@" + ROUTER
SERVICE = "Lumora Install Helper"
STALE = "SHA256:the-key-the-router-had-before-its-reset"
OTHERS = ["192.168.1.%d" % n for n in range(70, 78)]
STATUS = {
    "inventory": {
        "controllerVersion": "0.9.3-lab",
        "packageVersions": {"luci-app-passwall2": "25.1.1-r1"},
        "serviceHealth": {"controller": "running", "passwall": "running"},
    }
}


class HelperParts:
    """What the tests do with the lab's helper: the trust command, the state
    file, the page's calls."""

    # -- the parts

    def trust(self, *args):
        env = dict(self.env, XDG_CONFIG_HOME=self.helper.config_home, HOME=self.helper.config_home)
        return self.lab.run_in_desktop([TRUST] + list(args), env=env)

    def state(self):
        path = os.path.join(self.helper.config_home, "lumora-install-helper", "helper-state.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def health(self):
        return Page.in_lab(self.lab, self.helper, ORIGIN).health()

    def install(self, request, on_event=None):
        """Runs an install; gives its events up to the run's last one."""
        stream = Page.in_lab(self.lab, self.helper, ORIGIN).install(request, on_event=on_event, wait=60)
        self.assertEqual(stream.returncode, 0, "the stream ended before the run's last event")
        return stream.events

    def keyring_item(self, profile_id):
        return self.lab.run_in_desktop(["secret-tool", "lookup", "service", SERVICE, "username", profile_id],
                                       env=self.env).stdout



class TrustResetInTheLab(HelperParts, LabTestCase):
    """One lab and one helper; the tests run in order (test_N_) on the state
    that the earlier ones leave."""

    hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}

    @classmethod
    def set_up_lab(cls):
        TestPanel(cls.lab).serve_bootstrap(status=STATUS)
        cls.env = dict(cls.lab.start_keyring(), LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN)
        pins = dict({ROUTER: STALE}, **{ip: "SHA256:another-router-%s" % ip for ip in OTHERS})
        cls.helper = cls.lab.start_helper(HELPER, env=cls.env, state=pins)
        cls.router_key = cls.lab.fingerprint(ROUTER, "ecdsa")

    # -- the tests

    def test_1_forgetting_a_changed_key_lets_the_next_install_pin_the_new_one(self):
        refused = self.install({"targetIp": ROUTER, "password": PASSWORD})
        self.assertEqual(refused[-1].get("code"), "host_key_mismatch", refused[-1])

        listed = self.trust("list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("  %s  %s  pinned 2026-01-01T00:00:00Z\n" % (ROUTER, STALE), listed.stdout)

        forgot = self.trust("forget-host", ROUTER)
        self.assertEqual(forgot.returncode, 0, forgot.stderr)
        self.assertIn("forgot the key pinned for %s (%s)" % (ROUTER, STALE), forgot.stdout)
        self.assertNotIn(ROUTER, self.state()["trustedHosts"])

        done = self.install({"targetIp": ROUTER, "password": PASSWORD})
        self.assertEqual(done[-1]["stage"], "completed", done[-1])
        self.assertEqual(self.state()["trustedHosts"][ROUTER]["fingerprint"], self.router_key)
        self.assertIn("  %s  %s  pinned " % (ROUTER, self.router_key), self.trust("list").stdout)

    def test_2_resets_during_an_install_lose_nothing_on_either_side(self):
        # Each event of the run triggers the next reset, so the command's
        # writes fall among the install's profile save and use marks.
        queue = list(OTHERS)
        results = []
        workers = []

        def reset_next(_event):
            if queue:
                ip = queue.pop(0)
                t = threading.Thread(target=lambda: results.append((ip, self.trust("forget-host", ip))))
                t.start()
                workers.append(t)

        events = self.install({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True}, reset_next)
        for t in workers:
            t.join()
        while queue:
            reset_next(None)
            workers[-1].join()
        self.assertEqual(events[-1]["stage"], "completed", events[-1])
        for ip, r in results:
            self.assertEqual(r.returncode, 0, "%s: %s" % (ip, r.stderr))
        state = self.state()
        self.assertEqual(sorted(state["trustedHosts"]), [ROUTER])
        self.assertEqual(state["trustedHosts"][ROUTER]["fingerprint"], self.router_key)
        self.assertEqual([p["id"] for p in state["credentialProfiles"]], [PROFILE])
        self.assertEqual(self.keyring_item(PROFILE), PASSWORD)

    def test_3_forgetting_a_profile_removes_its_keyring_item(self):
        self.assertEqual([p["id"] for p in self.health()["savedCredentialProfiles"]], [PROFILE])
        forgot = self.trust("forget-profile", PROFILE)
        self.assertEqual(forgot.returncode, 0, forgot.stderr)
        self.assertEqual(self.keyring_item(PROFILE), "")
        self.assertEqual(self.health()["savedCredentialProfiles"], [])
        self.assertEqual(self.state()["credentialProfiles"], [])
        # With the profile gone, an install without a password has nothing to try.
        events = self.install({"targetIp": ROUTER})
        self.assertEqual(events[-1].get("code"), "auth_failed", events[-1])

    def test_4_bad_input_is_refused_with_a_clear_message(self):
        cases = [
            (["forget-profile", "root@192.168.1.250"], 1, 'credential profile "root@192.168.1.250" was not found'),
            (["forget-host", "192.168.1.1:22"], 1, 'no host key is pinned for "192.168.1.1:22"'),
            (["forget-host"], 2, "give exactly one non-empty name to forget"),
            (["reset"], 2, 'unknown command "reset"'),
        ]
        before = self.state()
        for args, code, message in cases:
            r = self.trust(*args)
            self.assertEqual(r.returncode, code, args)
            self.assertIn(message, r.stderr, args)
        self.assertEqual(self.state(), before)

    def test_5_with_the_helper_stopped_the_command_edits_the_file(self):
        self.helper.stop()
        forgot = self.trust("forget-host", ROUTER)
        self.assertEqual(forgot.returncode, 0, forgot.stderr)
        self.assertEqual(self.state()["trustedHosts"], {})
        type(self).helper = self.lab.start_helper(HELPER, env=self.env, config_home=self.helper.config_home)
        done = self.install({"targetIp": ROUTER, "password": PASSWORD})
        self.assertEqual(done[-1]["stage"], "completed", done[-1])
        self.assertEqual(self.state()["trustedHosts"][ROUTER]["fingerprint"], self.router_key)



class ForgottenKeyInTheLab(HelperParts, LabTestCase):
    """The router behind a saved profile is swapped for another host, which
    logs every password offered to it; the user forgets the old key, as the
    mismatch advice says."""

    hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}

    @classmethod
    def set_up_lab(cls):
        TestPanel(cls.lab).serve_bootstrap(status=STATUS)
        cls.env = dict(cls.lab.start_keyring(), LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN)
        cls.helper = cls.lab.start_helper(HELPER, env=cls.env)

    def test_no_saved_password_reaches_the_host_behind_a_forgotten_key(self):
        saved = self.install({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True})
        self.assertEqual(saved[-1]["stage"], "completed", saved[-1])
        self.lab.replace_host(ROUTER, RecordingSSH())
        refused = self.install({"targetIp": ROUTER})
        self.assertEqual(refused[-1].get("code"), "host_key_mismatch", refused[-1])
        forgot = self.trust("forget-host", ROUTER)
        self.assertEqual(forgot.returncode, 0, forgot.stderr)

        # Every retry, whichever way the request selects the profile.
        for request in ({"targetIp": ROUTER}, {"targetIp": ROUTER, "credentialProfileId": PROFILE}, {"targetIp": ROUTER}):
            with self.subTest(request=request):
                events = self.install(request)
                self.assertEqual(events[-1].get("code"), "auth_failed", events[-1])
        offered = self.lab.log(ROUTER)
        self.assertIn("connection from", offered, "the host was never probed")
        self.assertNotIn("password attempt", offered, "a saved password went to the new key")
        self.assertNotIn(ROUTER, self.state()["trustedHosts"])

        # A typed password is the user's own choice: that one, and only that one, is offered.
        typed = self.install({"targetIp": ROUTER, "password": "typed-by-the-user"})
        self.assertEqual(typed[-1].get("code"), "auth_failed", typed[-1])
        attempts = [l for l in self.lab.log(ROUTER).splitlines() if "password attempt" in l]
        self.assertEqual(attempts, ["password attempt user=root password=%s" % json.dumps("typed-by-the-user")])



def main():
    lab.exit_if_unavailable()
    for path in (HELPER, TRUST):
        if not os.access(path, os.X_OK):
            print("no binary at %s (set HELPER_BINARY / TRUST_BINARY)" % path, file=sys.stderr)
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
