#!/usr/bin/env python3
"""Faults during installs, in the lab: the router lost in the middle of each
remote step, port-22 peers that never become SSH servers, the helper killed
while it saves profiles and pins, and where the router's password ends up.

The real helper runs in the lab's desktop namespace and is driven over HTTP as
the panel's page drives it; the router is dropbear in the router namespace, fed
the bootstrap and render scripts of tests/lab/router from the panel origin in
the desktop namespace, as in test_install.py.

    HELPER_BINARY=build/apps/install-helper/lumora-install-helper python3 tests/lab/test_faults.py

Needs root; exits 77 (skipped) where network namespaces cannot be made.
LAB_FAULT_SEED repeats the kill moments of an earlier run (each run prints its
seed).
"""

import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest

import labkit
from labkit import Dropbear, EndlessBanner, Garbage, LabTestCase, Page, Relay, Silent, TestPanel
from labkit.expected import (
    ACCEPTED,
    AUTH_FAILED,
    BOOTSTRAP_FAILED,
    BY_PASSWORD,
    COMPLETED,
    DOWNLOAD_FAILED,
    DOWNLOADED,
    INSTALLED,
    UNREADABLE,
    EventAssertions,
    bootstrap_logs,
    found,
    logs,
    stage,
    without_timestamps,
)

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = labkit.LAB_ORIGIN
ROUTER = labkit.GATEWAY_IP
PASSWORD = "r0uter-Pa55-7c1e"
PROFILE = "root@" + ROUTER
SERVICE = "Lumora Install Helper"
HELPER = os.environ.get(
    "HELPER_BINARY",
    os.path.join(HERE, "..", "..", "build", "apps", "install-helper", "lumora-install-helper"),
)
# An allowed origin whose port accepts the router's download and never answers.
STALLED_ORIGIN = "http://%s:3001" % labkit.DESKTOP_IP
BOOTSTRAP_WAITING = "bootstrap: waiting for packages"
RENDER_WAITING = "render: waiting for the controller"
# A run's descriptors and threads are gone this long after its last event.
SETTLE_SECONDS = 20
KILLS = int(os.environ.get("LAB_FAULT_KILLS", "15"))


def not_found(ip):
    return stage("router found", "failure", "Роутер %s не отвечает по SSH." % ip, "router_not_found")


# ---- processes and resources ------------------------------------------------------------


def _parents():
    """pid -> parent pid of every live process (zombies left out)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            out[int(name)] = int(fields[1])
    return out


def descendants(pid):
    parents = _parents()
    found_, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found_ += kids
        todo += kids
    return found_


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def resources(pid):
    """(threads, open descriptors) of a process."""
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def steady_resources(pid):
    """The reading once it stays the same for a moment (an earlier connection's
    thread may still be on its way out)."""
    last = resources(pid)
    for _ in range(50):
        time.sleep(0.2)
        now = resources(pid)
        if now == last:
            return now
        last = now
    return last


# ---- the lab and the page's side of an install ----------------------------------------------


class faultLab(EventAssertions, LabTestCase):
    """One lab per class: `hosts` in the router namespace, the panel origin in the
    desktop namespace serving the lab router's scripts, and with `keyring` an
    unlocked keyring there. `env` is what a helper needs to use them."""

    keyring = False
    origins = (ORIGIN,)

    @classmethod
    def set_up_lab(cls):
        cls.panel = TestPanel(cls.lab)
        cls.env = {"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ",".join(cls.origins)}
        if cls.keyring:
            cls.env.update(cls.lab.start_keyring())
        cls.prepare()

    @classmethod
    def prepare(cls):
        pass

    def serve_render(self, hang=False):
        """The lab router's render script; with `hang` it first prints a line and
        waits, so that the verification command is still running."""
        self.panel.serve_render('echo "%s"\nsleep 300\n' % RENDER_WAITING if hang else "")

    def token(self, helper, origin=ORIGIN):
        return Page.in_lab(self.lab, helper, origin).token()

    def start_install(self, helper, request, origin=ORIGIN, token=None):
        """POST /install; gives (session id, token)."""
        return Page.in_lab(self.lab, helper, origin).start_install(request, token)

    def follow(self, helper, session_id, token, on_event=None, after=2.0):
        """Reads a session's event stream, the backlog first, to the run's last
        event and `after` seconds beyond. Gives (events, the stream's text, the
        monotonic time at which each event arrived)."""
        stream = Page.in_lab(self.lab, helper).follow(session_id, token, on_event=on_event, after=after)
        self.assertIsNone(stream.refusal, stream.refusal)
        self.assertEqual(stream.returncode, 0,
                         "the stream ended, or stalled, before the run's last event: %r" % stream.events)
        return stream.events, stream.text, stream.arrivals

    def typed(self, ip=ROUTER, password=PASSWORD, save=False):
        return {"targetIp": ip, "password": password, "saveProfile": save}

    def assertSettlesTo(self, helper, baseline):
        """The helper's thread and descriptor counts come back to `baseline`."""
        deadline = time.monotonic() + SETTLE_SECONDS
        now = resources(helper.proc.pid)
        while time.monotonic() < deadline and (now[0] > baseline[0] or now[1] > baseline[1]):
            time.sleep(0.2)
            now = resources(helper.proc.pid)
        fds = sorted(os.readlink("/proc/%d/fd/%s" % (helper.proc.pid, fd)) for fd in os.listdir("/proc/%d/fd" % helper.proc.pid))
        self.assertLessEqual(now[0], baseline[0], "threads left after the run (before: %d, now: %d)" % (baseline[0], now[0]))
        self.assertLessEqual(now[1], baseline[1], "descriptors left after the run (before: %d): %s" % (baseline[1], fds))
        return now


# ---- 1. the router lost while a remote command runs ---------------------------------------------


class cut:
    """One way of losing the router: `how` is "kill" (dropbear's process for the
    helper's connection gets SIGKILL) or "link" (the router's end of the veth
    goes down), done when a log line containing `trigger` arrives."""

    def __init__(self, name, how, trigger, tail, origin=ORIGIN, bootstrap_hang=False, render_hang=False):
        self.name = name
        self.how = how
        self.trigger = trigger
        self.tail = tail
        self.origin = origin
        self.bootstrap_hang = bootstrap_hang
        self.render_hang = render_hang


VERIFY_CUT = [
    logs("bootstrap downloaded"),
    DOWNLOADED,
    bootstrap_logs(),
    INSTALLED,
    logs("passwall verified", [RENDER_WAITING]),
    UNREADABLE,
]
CUTS = [
    cut("download, server killed", "kill", "connected.", [logs("bootstrap downloaded"), DOWNLOAD_FAILED],
        origin=STALLED_ORIGIN),
    cut("bootstrap, server killed", "kill", BOOTSTRAP_WAITING,
        [logs("bootstrap downloaded"), DOWNLOADED, bootstrap_logs(extra=[BOOTSTRAP_WAITING], last=False),
         BOOTSTRAP_FAILED],
        bootstrap_hang=True),
    cut("verification, server killed", "kill", RENDER_WAITING, VERIFY_CUT, render_hang=True),
    # Last: the only slow one (TCP keepalive and TCP_USER_TIMEOUT notice it).
    cut("verification, link down", "link", RENDER_WAITING, VERIFY_CUT, render_hang=True),
]


class RouterLostMidInstall(faultLab):
    hosts = {ROUTER: Dropbear(keys=("ecdsa",), password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}
    origins = (ORIGIN, STALLED_ORIGIN)

    @classmethod
    def prepare(cls):
        peer = cls.lab.spawn_in_desktop(labkit.labkit_argv("peer", "--addr", labkit.DESKTOP_IP, "--port", "3001"),
                                        log_name="stalled-origin")
        cls.lab.wait_for_desktop_port(peer, 3001, "the stalled origin")
        cls.key = cls.lab.fingerprint(ROUTER, "ecdsa")
        cls.helper = cls.lab.start_helper(HELPER, env=cls.env, state={ROUTER: cls.key})

    def connection_processes(self):
        """dropbear's process for each open connection to the router."""
        return [p for p, pp in _parents().items() if pp == self.lab.servers[ROUTER].pid]

    def lose_router(self, how):
        """Gives the processes to clean up once the helper has noticed."""
        if how == "link":
            subprocess.run(["ip", "-n", self.lab.router, "link", "set", self.lab.router, "down"], check=True)
            return []
        connections = self.connection_processes()
        self.assertTrue(connections, "no dropbear process for the helper's connection")
        commands = [d for c in connections for d in descendants(c)]
        kill_pids(connections)  # the server goes first: the commands must not end on their own
        return commands

    def restore(self, how, leftovers):
        if how == "link":
            subprocess.run(["ip", "-n", self.lab.router, "link", "set", self.lab.router, "up"], check=True)
            connections = self.connection_processes()
            leftovers = connections + [d for c in connections for d in descendants(c)]
        kill_pids(leftovers)

    def test_router_lost_in_each_remote_step(self):
        head = [ACCEPTED, found(self.key, False), BY_PASSWORD]
        for case in CUTS:
            with self.subTest(case.name):
                self.panel.serve_bootstrap(hang=case.bootstrap_hang)
                self.serve_render(hang=case.render_hang)
                baseline = steady_resources(self.helper.proc.pid)
                marks, leftovers = {}, []

                def on_event(event, case=case, marks=marks, leftovers=leftovers):
                    if "cut" not in marks and case.trigger in event.get("copyableLogChunk", ""):
                        marks["cut"] = time.monotonic()
                        leftovers += self.lose_router(case.how)

                try:
                    session_id, token = self.start_install(self.helper, self.typed(), origin=case.origin)
                    events, _, arrivals = self.follow(self.helper, session_id, token, on_event=on_event)
                finally:
                    self.restore(case.how, leftovers)
                self.assertIn("cut", marks, "the trigger line never came: %r" % events)
                self.assertEvents(without_timestamps(events), head + case.tail)
                failures = [e for e in events if e["state"] == "failure"]
                self.assertEqual(len(failures), 1, events)
                after = self.assertSettlesTo(self.helper, baseline)
                # The backlog, read again after the settling: still nothing after the failure.
                replayed, _, _ = self.follow(self.helper, session_id, token, after=1.0)
                self.assertEqual(replayed, events)
                print("\n  %s: failure event %.2f s after the cut; threads %d -> %d, descriptors %d -> %d"
                      % (case.name, arrivals[-1] - marks["cut"], baseline[0], after[0], baseline[1], after[1]),
                      file=sys.stderr, flush=True)


# ---- 2. port-22 peers that never become SSH servers ----------------------------------------------

PEERS = {
    "192.168.98.1": Silent(),  # also a scan candidate
    "192.168.97.1": Garbage(),  # an HTTP reply, then the connection stays open
    # A version line, then bytes that announce a long packet that never comes.
    "192.168.96.1": Garbage(data=b"SSH-2.0-dropbear_2022.83\r\n" + bytes(range(256)) * 2),
    "192.168.95.1": EndlessBanner(),  # as fast as the helper reads
    "192.168.94.1": EndlessBanner(chunk=b"x", interval=0.25),  # a byte at a time, never a line end
}
# Far above the probe's own limits (3 s to connect, then a bound on the exchange).
PEER_BOUND_SECONDS = 60


class PeersThatNeverSpeakSSH(faultLab):
    hosts = dict(PEERS, **{ROUTER: Dropbear(keys=("ecdsa",), password=PASSWORD)})

    def scan(self, helper, token):
        reply = Page.in_lab(self.lab, helper).scan(token)
        self.assertEqual(reply["status"], 200, reply)
        body = json.loads(reply["body"])
        self.assertEqual(body.get("recommendedTargetIp"), ROUTER, body)
        return reply["seconds"]

    def test_installs_end_at_router_found_and_scans_still_answer(self):
        helper = self.lab.start_helper(HELPER, env=self.env)
        baseline = steady_resources(helper.proc.pid)
        token = self.token(helper)

        def one(ip):
            start = time.monotonic()
            session_id, _ = self.start_install(helper, self.typed(ip), token=token)
            events, _, _ = self.follow(helper, session_id, token)
            return events, time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(len(PEERS) + 1) as pool:
            runs = {ip: pool.submit(one, ip) for ip in PEERS}
            scan_during = pool.submit(self.scan, helper, token)
            for ip, run in runs.items():
                with self.subTest(peer=ip, kind=type(PEERS[ip]).__name__):
                    events, seconds = run.result()
                    self.assertEvents(without_timestamps(events), [ACCEPTED, not_found(ip)])
                    self.assertLess(seconds, PEER_BOUND_SECONDS)
                    print("\n  install against %s (%s): router_not_found after %.1f s"
                          % (ip, type(PEERS[ip]).__name__, seconds), file=sys.stderr, flush=True)
            print("  scan during the installs: %.1f s" % scan_during.result(), file=sys.stderr, flush=True)
        print("  scan after the installs: %.1f s" % self.scan(helper, token), file=sys.stderr, flush=True)
        self.assertSettlesTo(helper, baseline)


# ---- 2b. a hostile path: resets in the key exchange, connections sent elsewhere -----------------

REAL = "192.168.1.41"  # RSA and Ed25519 keys: RSA is what the helper's order picks
OTHER = "192.168.1.42"  # another host with keys of its own
FLAKY = "192.168.1.51"  # resets the key exchange of every dial's first connection
SPLIT = "192.168.1.52"  # the probe to the router, every later connection to the other host


def mismatch_at_login(ip):
    return stage(
        "ssh authenticated",
        "failure",
        "Host key mismatch для %s. Helper не продолжает установку с новым fingerprint без явного сброса доверия."
        % ip,
        "host_key_mismatch",
    )


class AHostilePath(faultLab):
    hosts = {
        REAL: Dropbear(keys=("rsa", "ed25519"), password=PASSWORD, tmpfs=("/tmp", "/usr/libexec")),
        OTHER: Dropbear(keys=("rsa", "ed25519"), password=PASSWORD),
        FLAKY: Relay([REAL], reset_odd=True),
        SPLIT: Relay([REAL, OTHER]),
    }

    @classmethod
    def prepare(cls):
        cls.panel.serve_bootstrap()

    def install(self, ip, state):
        helper = self.lab.start_helper(HELPER, env=self.env, state=state)
        try:
            token = self.token(helper)
            session_id, _ = self.start_install(helper, self.typed(ip), token=token)
            events, _, _ = self.follow(helper, session_id, token, after=0.5)
        finally:
            helper.stop()
        return without_timestamps(events)

    def test_a_reset_in_the_key_exchange_never_shows_the_other_key(self):
        rsa = self.lab.fingerprint(REAL, "rsa")
        # A pin with its type, and one kept before types were.
        for pin in ((rsa, "ssh-rsa"), rsa):
            with self.subTest(pin=pin):
                events = self.install(FLAKY, {FLAKY: pin})
                self.assertEqual(events[1], found(rsa, False, target=FLAKY), events[:3])
                self.assertEqual(events[-1], COMPLETED, events[-3:])

    def test_another_host_at_login_is_a_mismatch(self):
        rsa = self.lab.fingerprint(REAL, "rsa")
        events = self.install(SPLIT, {SPLIT: (rsa, "ssh-rsa")})
        self.assertEvents(events, [ACCEPTED, found(rsa, False, target=SPLIT), mismatch_at_login(SPLIT)])
        self.assertNotRegex(self.lab.log(OTHER), r"(?i)password auth succeeded|bad password attempt",
                            "a password reached the other host")


# ---- 3. the helper killed while installs save profiles and pins ----------------------------------


def strict_state(text):
    """The state file as the helper must be able to read it back."""

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate members: %r" % keys)
        return dict(pairs)

    doc = json.loads(text, object_pairs_hook=no_duplicates)
    if not isinstance(doc, dict) or sorted(doc) != ["credentialProfiles", "trustedHosts"]:
        raise ValueError("top-level members: %r" % (doc,))
    if not isinstance(doc["credentialProfiles"], (list, type(None))) or not isinstance(doc["trustedHosts"], dict):
        raise ValueError("member types: %r" % (doc,))
    return doc


class HelperKilledWhileSaving(faultLab):
    hosts = {ROUTER: Dropbear(keys=("ecdsa",), password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}
    keyring = True

    @staticmethod
    def kill(helper):
        os.kill(helper.proc.pid, signal.SIGKILL)
        helper.proc.wait()

    def test_state_file_loads_after_each_kill(self):
        self.panel.serve_bootstrap()
        seed = int(os.environ.get("LAB_FAULT_SEED") or time.time_ns() % (1 << 32))
        rng = random.Random(seed)
        print("\n  kill moments from LAB_FAULT_SEED=%d" % seed, file=sys.stderr, flush=True)
        home = os.path.join(self.lab.workdir, "killed-helper")
        path = os.path.join(home, "lumora-install-helper", "helper-state.json")
        versions = set()
        for n in range(KILLS + 1):
            # Starting on the file that the last kill left is the check that it loads.
            try:
                helper = self.lab.start_helper(HELPER, env=self.env, config_home=home)
            except RuntimeError as e:
                self.fail("after kill %d the helper does not start: %s" % (n, e))
            self.token(helper)
            if n == KILLS:
                break
            if os.path.exists(path):
                # Without its pin the router is pinned again: two more writes per run.
                self.kill(helper)
                with open(path, encoding="utf-8") as f:
                    doc = json.load(f)
                doc["trustedHosts"] = {}
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
                helper = self.lab.start_helper(HELPER, env=self.env, config_home=home)
            token = self.token(helper)
            for _ in range(3):  # three runs, each pinning and saving the profile
                self.start_install(helper, self.typed(save=True), token=token)
            time.sleep(rng.uniform(0.0, 1.5))  # a run in this lab ends about 1.5 s after its POST
            self.kill(helper)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                try:
                    strict_state(text)
                except ValueError as e:
                    self.fail("after kill %d the state file is unreadable (%s): %r" % (n + 1, e, text[:500]))
                versions.add(text)
        leftovers = sorted(set(os.listdir(os.path.dirname(path))) - {"helper-state.json"})
        print("  %d kills, %d different state files seen, files beside it: %s"
              % (KILLS, len(versions), leftovers or "none"), file=sys.stderr, flush=True)
        # A profile in the file has its password in the keyring: the keyring is written first.
        with open(path, encoding="utf-8") as f:
            profiles = strict_state(f.read())["credentialProfiles"] or []
        for profile in profiles:
            lookup = self.lab.run_in_desktop(
                ["secret-tool", "lookup", "service", SERVICE, "username", profile["id"]], env=self.env
            )
            self.assertEqual(lookup.stdout, PASSWORD, profile)


# ---- 4. the router's password stays in the keyring -----------------------------------------------

# Letters, digits and hyphens only: no JSON or shell escaping can hide a copy.
CANARY = "Canary-7Qw2-Xk9z-4417-pw"
WRONG_CANARY = "Wrong-Canary-5Vb8-Jt3m"


class PasswordStaysInTheKeyring(faultLab):
    hosts = {ROUTER: Dropbear(keys=("ecdsa",), password=CANARY, tmpfs=("/tmp", "/usr/libexec"))}
    keyring = True

    def test_password_is_nowhere_but_in_the_keyring(self):
        self.panel.serve_bootstrap()
        helper = self.lab.start_helper(HELPER, env=self.env)
        no_keyring = self.lab.start_helper(
            HELPER,
            addr="127.0.0.1:38472",
            env={
                "LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN,
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.lab.workdir, "no-bus"),
            },
        )
        runs = [
            (helper, self.typed(password=CANARY, save=True), COMPLETED),
            (helper, {"targetIp": ROUTER, "credentialProfileId": PROFILE}, COMPLETED),
            (helper, {"targetIp": ROUTER}, COMPLETED),  # the saved profiles in turn
            (helper, self.typed(password=WRONG_CANARY, save=True), AUTH_FAILED),
            (no_keyring, self.typed(password=CANARY, save=True), COMPLETED),  # the save fails: a log line
        ]
        sessions = []
        for h, request, last in runs:
            session_id, token = self.start_install(h, request)
            events, _, _ = self.follow(h, session_id, token)
            self.assertEqual(without_timestamps(events)[-1], last, events)
            sessions.append((h, session_id, token, events))
        # The failed save is reported with the keyring client's error text.
        no_keyring_events = sessions[-1][3]
        failed_save = [e for e in no_keyring_events if e.get("copyableLogChunk", "").startswith("Не удалось сохранить")]
        self.assertEqual(len(failed_save), 1, no_keyring_events)

        places = {}
        for h in (helper, no_keyring):
            places["output of the helper on " + h.url] = h.output()
            for name in ("environ", "cmdline"):
                with open("/proc/%d/%s" % (h.proc.pid, name), "rb") as f:
                    places["/proc/<helper on %s>/%s" % (h.url, name)] = f.read().decode("utf-8", "replace")
            for root, _, files in os.walk(h.config_home):
                for name in files:
                    with open(os.path.join(root, name), "rb") as f:
                        places[os.path.join(root, name)] = f.read().decode("utf-8", "replace")
            places["GET /health on " + h.url] = Page.in_lab(self.lab, h).call("GET", "/health")["body"]
        for i, (h, session_id, token, _) in enumerate(sessions):
            _, text, _ = self.follow(h, session_id, token, after=0.5)
            places["events of run %d" % (i + 1)] = text
        self.assertTrue(any(name.endswith("helper-state.json") for name in places), sorted(places))
        for name, text in places.items():
            for secret in (CANARY, WRONG_CANARY):
                self.assertNotIn(secret, text, "the password is in " + name)

        lookup = self.lab.run_in_desktop(["secret-tool", "lookup", "service", SERVICE, "username", PROFILE], env=self.env)
        self.assertEqual(lookup.stdout, CANARY)


def main():
    labkit.exit_if_unavailable()
    if not os.access(HELPER, os.X_OK):
        print("no helper binary at %s (set HELPER_BINARY)" % HELPER, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
