#!/usr/bin/env python3
"""Install runs end to end in the lab.

The real helper runs in the lab's desktop namespace and is driven over HTTP as
the panel's page drives it (GET /health, POST /install, GET /events/<id>). It
installs on dropbear in the router namespace, whose /tmp and /usr/libexec are
private tmpfs mounts. The panel origin http://192.168.1.2:3000 is served from
the desktop namespace; its bootstrap script (router/ax3000t-bootstrap.sh, with
the scenario's settings in front) is fetched by the router's wget over the veth
link and installs router/render-config.sh, which writes the status document.
The first helper saves its profile in a real gnome-keyring on a private D-Bus
session bus.

    python3 tests/lab/test_install.py [--helper PATH] [unittest options]

Needs root; exits 77 (skipped) where network namespaces cannot be made.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

import labkit
from labkit import Dropbear, LabTestCase, Page, TestPanel
from labkit.expected import (
    ACCEPTED,
    AUTH_FAILED,
    BOOTSTRAP_FAILED,
    BY_PASSWORD,
    COMPLETED,
    DOWNLOAD_FAILED,
    DOWNLOADED,
    INSTALLED,
    MAX_LINE,
    TIMESTAMP,
    UNREADABLE,
    EventAssertions,
    bootstrap_logs,
    by_profile,
    controller_rows,
    found,
    logs,
    passwall_rows,
    stage,
    verify_logs,
)

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.environ.get(
    "HELPER_BINARY",
    os.path.join(HERE, "..", "..", "build", "apps", "install-helper", "lumora-install-helper"),
)
ORIGIN = labkit.LAB_ORIGIN
ROUTER = labkit.GATEWAY_IP
MOVED = "192.168.98.1"  # the same router (its host keys) at another address
RECORDER = "192.168.99.1"  # another SSH server that logs every password offered to it
OTHER_PIN = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
PASSWORD = "r0uter-Pa55-7c1e"
PROFILE = "root@" + ROUTER
KEYRING_PASSWORD = "lab-keyring-pass"
SERVICE = "Lumora Install Helper"
STATUS = labkit.STATUS


# ---- the tests -------------------------------------------------------------------------


class InstallInTheLab(EventAssertions, LabTestCase):
    """One lab for every scenario; they run in order (test_NN_) because later ones
    build on the pin and the profile that the first install leaves."""

    hosts = {
        ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec")),
        MOVED: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"), keys_of=ROUTER),
        RECORDER: labkit.RecordingSSH(),
    }

    @classmethod
    def set_up_lab(cls):
        cls.panel = TestPanel(cls.lab)
        cls.keyring_env = cls.lab.start_keyring(KEYRING_PASSWORD)
        cls.helper = cls.lab.start_helper(HELPER, env=dict(cls.keyring_env, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN))
        cls.router_key = cls.lab.fingerprint(ROUTER, "ecdsa")  # first in the helper's list

    def install(self, helper, request, on_event=None):
        """Starts an install and reads its event stream to the run's last event."""
        stream = Page.in_lab(self.lab, helper, ORIGIN).install(request, on_event=on_event)
        self.assertIsNone(stream.refusal, stream.refusal)
        self.assertEqual(stream.returncode, 0, "the stream ended before the run's last event")
        events = stream.events
        for e in events:
            self.assertRegex(e.pop("timestamp"), TIMESTAMP)
            self.assertNotIn(PASSWORD, json.dumps(e, ensure_ascii=False))
        return events

    def state_file(self, helper):
        with open(os.path.join(helper.config_home, "lumora-install-helper", "helper-state.json"), encoding="utf-8") as f:
            return json.load(f)

    def success_run(self, fingerprint, first_use, login, document, target=ROUTER):
        return [
            ACCEPTED,
            found(fingerprint, first_use, target),
            login,
            logs("bootstrap downloaded", contains="ax3000t-bootstrap.sh"),
            DOWNLOADED,
            bootstrap_logs(),
            INSTALLED,
            verify_logs(document),
            stage("controller running", "success", "Controller service работает.", checklist=controller_rows("0.9.3-lab", "running")),
            stage("passwall verified", "success", "PassWall2 подтверждён как running.", checklist=passwall_rows("25.1.1-r1", "running")),
            COMPLETED,
        ]

    def typed(self, password=PASSWORD, save=False):
        return {"targetIp": ROUTER, "password": password, "saveProfile": save}

    def up_to_login(self):
        return [ACCEPTED, found(self.router_key, False), BY_PASSWORD]

    # -- the scenarios, in order

    def test_00_login_and_commands_below_http(self):
        """install_lab_test.cpp in the lab binary: the login and command streaming called directly."""
        binary = os.environ.get(
            "LAB_TESTS_BINARY", os.path.join(os.path.dirname(HELPER), "..", "..", "tests", "lab", "lab_tests")
        )
        if not os.access(binary, os.X_OK):
            self.skipTest("no lab_tests binary at " + binary)
        netns = self.lab.run_in_desktop(["readlink", "/proc/self/ns/net"]).stdout.strip()
        env = {
            "LUMORA_LAB_NETNS": netns,
            "LAB_PASSWORD": PASSWORD,
            "LAB_FINGERPRINT": self.router_key,
            "LAB_ROUTER_LOG": self.lab.logs[ROUTER],
        }
        run = self.lab.run_in_desktop([binary, "--gtest_filter=installLabTest.*"], env=env, timeout=300)
        sys.stderr.write(run.stdout[-3000:] if run.returncode else "")
        self.assertEqual(run.returncode, 0, run.stdout[-6000:] + run.stderr[-2000:])
        self.assertNotIn("[  SKIPPED ]", run.stdout)

    def test_01_first_install_saves_pin_profile_and_keyring_item(self):
        self.panel.serve_bootstrap()
        events = self.install(self.helper, self.typed(save=True))
        self.assertEvents(events, self.success_run(self.router_key, True, BY_PASSWORD, json.dumps(STATUS)))

        state = self.state_file(self.helper)
        self.assertEqual(state["trustedHosts"][ROUTER]["fingerprint"], self.router_key)
        [profile] = state["credentialProfiles"]
        self.assertEqual((profile["id"], profile["label"], profile["username"]), (PROFILE, PROFILE, "root"))
        self.assertIsNotNone(profile["lastUsedAt"])
        self.__class__.first_used_at = profile["lastUsedAt"]

        env = self.keyring_env
        found_item = self.lab.run_in_desktop(["secret-tool", "search", "--all", "service", SERVICE, "username", PROFILE], env=env)
        attributes = sorted(l for l in (found_item.stdout + found_item.stderr).splitlines() if l.startswith("attribute."))
        self.assertEqual(attributes, ["attribute.service = " + SERVICE, "attribute.username = " + PROFILE])
        secret = self.lab.run_in_desktop(["secret-tool", "lookup", "service", SERVICE, "username", PROFILE], env=env)
        self.assertEqual(secret.stdout, PASSWORD)

    def test_02_second_install_logs_in_with_the_saved_profile(self):
        self.panel.serve_bootstrap()
        events = self.install(self.helper, {"targetIp": ROUTER, "credentialProfileId": PROFILE})
        self.assertEvents(events, self.success_run(self.router_key, False, by_profile(PROFILE), json.dumps(STATUS)))
        [profile] = self.state_file(self.helper)["credentialProfiles"]
        self.assertGreater(lab_instant(profile["lastUsedAt"]), lab_instant(self.first_used_at))
        # Neither a profile id nor a password: the saved profiles are tried.
        events = self.install(self.helper, {"targetIp": ROUTER})
        self.assertEqual(events[2], by_profile(PROFILE))
        self.assertEqual(events[-1], COMPLETED)

    def helper_with_pins(self, addr, pins):
        """Another helper on `addr` that starts from a copy of the first one's
        state (its saved profile, reaching the same keyring) with `pins` added."""
        home = os.path.join(self.lab.workdir, "pins-" + addr.replace(":", "-"))
        data = os.path.join(home, "lumora-install-helper")
        os.makedirs(data, mode=0o700)
        state = self.state_file(self.helper)
        for ip, fingerprint in pins.items():
            state["trustedHosts"][ip] = {"fingerprint": fingerprint, "trustedAt": "2026-01-01T00:00:00Z"}
        with open(os.path.join(data, "helper-state.json"), "w", encoding="utf-8") as f:
            json.dump(state, f)
        return self.lab.start_helper(
            HELPER, addr=addr, config_home=home, env=dict(self.keyring_env, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN)
        )

    def test_02b_saved_password_reaches_no_other_host(self):
        """Another SSH server, pinned or not, never sees the saved password,
        whichever way the request selects the profile; the login fails as a
        refused one does."""
        recorder_key = self.lab.fingerprint(RECORDER, "ecdsa")
        pinned = self.helper_with_pins("127.0.0.1:38474", {RECORDER: recorder_key})
        forms = ({"targetIp": RECORDER, "credentialProfileId": PROFILE}, {"targetIp": RECORDER})
        for helper, first_use in ((self.helper, True), (pinned, False)):
            for request in forms:
                with self.subTest(helper=helper.url, request=request):
                    events = self.install(helper, request)
                    self.assertEvents(events, [ACCEPTED, found(recorder_key, first_use, RECORDER), AUTH_FAILED])
        offered = self.lab.log(RECORDER)
        self.assertIn("connection from", offered)
        self.assertNotIn(json.dumps(PASSWORD), offered, "the saved password went to another host")
        # Nor any other password: the probe offers none.
        self.assertNotIn("password attempt", offered)
        self.assertNotIn(RECORDER, json.dumps(self.state_file(self.helper)["trustedHosts"]))

    def test_02c_moved_router_logs_in_with_the_saved_profile(self):
        """The same router at another address shows the key pinned for the
        profile's own address: the saved profile logs in there, both ways."""
        self.panel.serve_bootstrap()
        events = self.install(self.helper, {"targetIp": MOVED, "credentialProfileId": PROFILE})
        self.assertEvents(
            events, self.success_run(self.router_key, True, by_profile(PROFILE), json.dumps(STATUS), target=MOVED)
        )
        events = self.install(self.helper, {"targetIp": MOVED})
        self.assertEvents(
            events, self.success_run(self.router_key, False, by_profile(PROFILE), json.dumps(STATUS), target=MOVED)
        )
        self.assertEqual(self.state_file(self.helper)["trustedHosts"][MOVED]["fingerprint"], self.router_key)

    def test_02d_target_with_nul_is_not_dialled_as_its_head(self):
        """"192.168.1.1" followed by NUL is no address: the router behind
        192.168.1.1 (whose key differs from its pin) is not dialled, no pin is
        written and no password is sent."""
        helper = self.helper_with_pins("127.0.0.1:38475", {ROUTER: OTHER_PIN})
        before_state = self.state_file(helper)
        log_before = len(self.lab.log(ROUTER))
        target = ROUTER + "\u0000"
        events = self.install(helper, {"targetIp": target, "password": PASSWORD, "saveProfile": True})
        not_found = stage("router found", "failure", "Роутер %s не отвечает по SSH." % target, "router_not_found")
        self.assertEvents(events, [ACCEPTED, not_found])
        self.assertEqual(self.state_file(helper), before_state)
        self.assertNotIn("assword", self.lab.log(ROUTER)[log_before:])

    def test_02e_password_with_nul_is_never_offered(self):
        """A typed password with NUL inside is not sent cut short: the login
        fails without an attempt at the router and nothing is saved."""
        self.panel.serve_bootstrap()
        before = self.state_file(self.helper)
        log_before = len(self.lab.log(ROUTER))
        events = self.install(self.helper, self.typed(password=PASSWORD + "\u0000anything", save=True))
        self.assertEvents(events, [ACCEPTED, found(self.router_key, False), AUTH_FAILED])
        self.assertEqual(self.state_file(self.helper), before)
        self.assertNotIn("assword", self.lab.log(ROUTER)[log_before:])
        secret = self.lab.run_in_desktop(["secret-tool", "lookup", "service", SERVICE, "username", PROFILE], env=self.keyring_env)
        self.assertEqual(secret.stdout, PASSWORD)

    def test_03_wrong_password(self):
        before = self.state_file(self.helper)
        events = self.install(self.helper, self.typed(password="not-the-password", save=True))
        self.assertEvents(events, [ACCEPTED, found(self.router_key, False), AUTH_FAILED])
        self.assertEqual(self.state_file(self.helper), before)

    def test_04_download_failure(self):
        self.panel.serve_bootstrap(missing=True)
        events = self.install(self.helper, self.typed())
        self.assertEvents(
            events, self.up_to_login() + [logs("bootstrap downloaded", contains="404"), DOWNLOAD_FAILED]
        )

    def test_05_bootstrap_exit_1_after_an_overlong_line(self):
        self.panel.serve_bootstrap(exit_code=1, long_line=True)
        events = self.install(self.helper, self.typed())
        long_line = ["x" * MAX_LINE, "bootstrap: after the long line"]
        self.assertEvents(
            events,
            self.up_to_login()
            + [logs("bootstrap downloaded"), DOWNLOADED, bootstrap_logs(extra=long_line), BOOTSTRAP_FAILED],
        )

    def test_06_render_output_before_the_document(self):
        # The status document is the last JSON document of the read-back: a
        # line printed before it is logged and skipped.
        self.panel.serve_bootstrap(noise=True)
        events = self.install(self.helper, self.typed())
        noise = "render: writing /tmp/lumora-install-helper-status.json"
        self.assertEvents(
            events,
            self.up_to_login()
            + [
                logs("bootstrap downloaded"),
                DOWNLOADED,
                bootstrap_logs(),
                INSTALLED,
                verify_logs(json.dumps(STATUS), noise),
                stage("controller running", "success", "Controller service работает.", checklist=controller_rows("0.9.3-lab", "running")),
                stage("passwall verified", "success", "PassWall2 подтверждён как running.", checklist=passwall_rows("25.1.1-r1", "running")),
                COMPLETED,
            ],
        )

    def test_06_a_broken_document_is_unreadable(self):
        self.panel.serve_bootstrap(status='{"inventory": {"controllerVersion": ')
        events = self.install(self.helper, self.typed())
        self.assertEvents(
            events,
            self.up_to_login()
            + [
                logs("bootstrap downloaded"),
                DOWNLOADED,
                bootstrap_logs(),
                INSTALLED,
                verify_logs('{"inventory": {"controllerVersion": '),
                UNREADABLE,
            ],
        )

    def test_07_controller_not_running(self):
        status = json.loads(json.dumps(STATUS))
        status["inventory"]["serviceHealth"]["controller"] = "Running"
        status["inventory"]["controllerVersion"] = "  "
        self.panel.serve_bootstrap(status=status)
        events = self.install(self.helper, self.typed())
        self.assertEvents(
            events,
            self.up_to_login()
            + [
                logs("bootstrap downloaded"),
                DOWNLOADED,
                bootstrap_logs(),
                INSTALLED,
                verify_logs(json.dumps(status)),
                stage(
                    "controller running",
                    "failure",
                    "Bootstrap дошёл до проверки, но controller service не в running.",
                    "verification_failed",
                    controller_rows("  ", "Running"),
                ),
            ],
        )

    def test_08_passwall_package_missing_with_the_service_running(self):
        status = json.loads(json.dumps(STATUS))
        del status["inventory"]["packageVersions"]["luci-app-passwall2"]
        self.panel.serve_bootstrap(status=status)
        events = self.install(self.helper, self.typed())
        rows = passwall_rows("", "running")
        self.assertEqual(rows[0]["status"], "failure")
        self.assertEvents(
            events,
            self.up_to_login()
            + [
                logs("bootstrap downloaded"),
                DOWNLOADED,
                bootstrap_logs(),
                INSTALLED,
                verify_logs(json.dumps(status)),
                stage("controller running", "success", "Controller service работает.", checklist=controller_rows("0.9.3-lab", "running")),
                stage("passwall verified", "success", "PassWall2 подтверждён как running.", checklist=rows),
                COMPLETED,
            ],
        )

    def test_09_keyring_unavailable_while_saving(self):
        self.panel.serve_bootstrap()
        helper = self.lab.start_helper(
            HELPER,
            addr="127.0.0.1:38472",
            env={
                "LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN,
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.lab.workdir, "no-bus"),
            },
        )
        events = self.install(helper, self.typed(save=True))
        warning = events[2]
        self.assertEqual((warning["stage"], warning["state"]), ("ssh authenticated", "running"))
        self.assertTrue(
            warning["copyableLogChunk"].startswith("Не удалось сохранить профиль в secure storage: "), warning
        )
        self.assertEvents(
            events[:2] + events[3:], self.success_run(self.router_key, True, BY_PASSWORD, json.dumps(STATUS))
        )
        state = self.state_file(helper)
        self.assertEqual(state["trustedHosts"][ROUTER]["fingerprint"], self.router_key)
        # A profile whose password could not be stored is not kept at all.
        self.assertEqual(state["credentialProfiles"], [])
        self.assertEqual(Page.in_lab(self.lab, helper, ORIGIN).health()["savedCredentialProfiles"], [])
        self.assertNotIn(PASSWORD, helper.output())

    def test_10_pinned_key_mismatch_sends_no_password(self):
        helper = self.lab.start_helper(
            HELPER,
            addr="127.0.0.1:38473",
            env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN},
            state={ROUTER: "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        )
        log_before = len(self.lab.log(ROUTER))
        events = self.install(helper, self.typed())
        mismatch = stage(
            "router found",
            "failure",
            "Host key mismatch для %s. Helper не продолжает установку с новым fingerprint без явного сброса доверия."
            % ROUTER,
            "host_key_mismatch",
        )
        self.assertEvents(events, [ACCEPTED, mismatch])
        router_log = self.lab.log(ROUTER)[log_before:]
        self.assertNotRegex(router_log, r"(?i)auth succeeded")

    def test_11_router_stops_answering_during_the_bootstrap(self):
        self.panel.serve_bootstrap(hang=True)
        marks = {}

        def on_event(event):
            if event.get("copyableLogChunk") == "bootstrap: waiting for packages" and "down" not in marks:
                marks["down"] = time.monotonic()
                subprocess.run(["ip", "-n", self.lab.router, "link", "set", self.lab.router, "down"], check=True)

        events = self.install(self.helper, self.typed(), on_event=on_event)
        self.assertIn("down", marks)
        detected = time.monotonic() - marks["down"]
        print("\n  dead router detected after %.1f s" % detected, file=sys.stderr)
        self.assertEvents(
            events,
            self.up_to_login()
            + [
                logs("bootstrap downloaded"),
                DOWNLOADED,
                bootstrap_logs(extra=["bootstrap: waiting for packages"], last=False),
                BOOTSTRAP_FAILED,
            ],
        )

    def test_12_password_is_nowhere(self):
        for helper in (self.helper,):
            self.assertNotIn(PASSWORD, helper.output())
            with open(os.path.join(helper.config_home, "lumora-install-helper", "helper-state.json"), encoding="utf-8") as f:
                self.assertNotIn(PASSWORD, f.read())


    @unittest.skipUnless(os.environ.get("LUMORA_TEST_JOURNAL_DIR"), "needs a journal of the test's own (journal_session.sh)")
    def test_13_the_journal_tells_each_stage_and_no_secret(self):
        journal_dir = os.environ["LUMORA_TEST_JOURNAL_DIR"]
        read = ["journalctl", "-q", "--no-pager", "-D", journal_dir, "SYSLOG_IDENTIFIER=lumora-install-helper"]
        entries = [json.loads(line) for line in subprocess.run(read + ["-o", "json"], capture_output=True, text=True, check=True).stdout.splitlines()]
        self.assertTrue(any(e["MESSAGE"].startswith("listening on http://") and e.get("LUMORA_ORIGINS") == ORIGIN for e in entries))
        # A completed run: an entry for every stage's success, its start and
        # its end with how long it took.
        by_session = {}
        for e in entries:
            if "LUMORA_SESSION_ID" in e:
                by_session.setdefault(e["LUMORA_SESSION_ID"], []).append(e)
        completed = [s for s in by_session.values() if any(e.get("LUMORA_STAGE") == "completed" and e.get("LUMORA_STATE") == "success" for e in s)]
        self.assertTrue(completed, "no completed run in the journal")
        stages = [e["LUMORA_STAGE"] for e in completed[0] if e.get("LUMORA_STATE") == "success"]
        for stage in ("helper detected", "router found", "ssh authenticated", "bootstrap downloaded",
                      "packages installed", "controller running", "passwall verified", "completed"):
            self.assertIn(stage, stages)
        self.assertTrue(any(e["MESSAGE"].endswith(" started for " + ORIGIN) for e in completed[0]))
        self.assertTrue(any("DURATION_MS" in k for e in completed[0] for k in e if e["MESSAGE"].count(" ended: completed after ")))
        # A failed run names its code.
        self.assertTrue(any(e.get("LUMORA_CODE") == "auth_failed" and e.get("PRIORITY") == "4" for e in entries))
        # No password (typed or saved), keyring password or token in any field
        # of any entry, nor in the helper's own output.
        everything = subprocess.run(read + ["-o", "export"], capture_output=True, check=True).stdout.decode("utf-8", "replace")
        for secret in (PASSWORD, KEYRING_PASSWORD):
            self.assertNotIn(secret, everything)
            self.assertNotIn(secret, self.helper.output())
        token = re.compile(r"(?<![0-9a-f])[0-9a-f]{36}(?![0-9a-f])")
        self.assertIsNone(token.search(everything))
        self.assertIsNone(token.search(self.helper.output()))


def lab_instant(text):
    """Sortable form of an RFC 3339 UTC instant with an optional fraction."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z$", text)
    if not m:
        raise ValueError(text)
    return m.group(1), (m.group(2) or "").ljust(9, "0")


def main():
    global HELPER
    argv = list(sys.argv)
    if "--helper" in argv:
        i = argv.index("--helper")
        HELPER = argv[i + 1]
        del argv[i : i + 2]
    labkit.exit_if_unavailable()
    if not os.access(HELPER, os.X_OK):
        print("no helper binary at %s (set HELPER_BINARY or --helper)" % HELPER, file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
