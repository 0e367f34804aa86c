#!/usr/bin/env python3
"""The SSH servers that routers run, each a whole install to "completed".

One lab holds one router per kind at addresses of its own: dropbear with an
RSA, an ECDSA or only an Ed25519 host key, or all three; OpenSSH's server with
its defaults, with only legacy algorithms, asking the password through
keyboard-interactive (PAM); and a router whose root shell prints a welcome line
before every command. The real helper in the desktop namespace installs on
each with a typed password, as a page would; the router found must show the
key that the helper's host-key order picks. A modern OpenSSH server must still
negotiate a modern key exchange and cipher, and a server that offers only
1024-bit groups stays refused.

    python3 tests/lab/test_routers.py [--helper PATH] [unittest options]

Needs root; exits 77 (skipped) where network namespaces cannot be made.
"""

import json
import os
import re
import sys
import unittest

import labkit
from labkit import Dropbear, LabTestCase, OpenSSH, Page, TestPanel
from labkit.expected import AUTH_FAILED, COMPLETED

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.environ.get(
    "HELPER_BINARY",
    os.path.join(HERE, "..", "..", "build", "apps", "install-helper", "lumora-install-helper"),
)
ORIGIN = labkit.LAB_ORIGIN
PASSWORD = "r0uter $\" ;ü-pass"
ROUTER_TMPFS = ("/tmp", "/usr/libexec")
WELCOME = "Welcome to the lab router (firmware 1.0)"

# (name, address, server, the key kind the helper's order picks)
ROUTERS = [
    ("dropbear, RSA", "192.168.1.11", Dropbear(keys=("rsa",)), "rsa"),
    ("dropbear, ECDSA", "192.168.1.12", Dropbear(keys=("ecdsa",)), "ecdsa"),
    ("dropbear, only Ed25519", "192.168.1.13", Dropbear(keys=("ed25519",)), "ed25519"),
    ("dropbear, all three", "192.168.1.14", Dropbear(), "ecdsa"),
    ("OpenSSH, defaults", "192.168.1.21", OpenSSH(), "ecdsa"),
    ("OpenSSH, legacy algorithms only", "192.168.1.22", OpenSSH(mode="legacy"), "rsa"),
    ("OpenSSH, keyboard-interactive through PAM", "192.168.1.23", OpenSSH(mode="keyboard-interactive"), "ecdsa"),
    ("dropbear, a root shell that prints a welcome line", "192.168.1.15", Dropbear(), "ecdsa"),
]
CHATTY = "192.168.1.15"
GROUP1 = "192.168.1.24"

# Keyboard-interactive servers that ask more than a password: (name, address,
# rounds of (prompt, echo), the answers they may get). The helper answers one
# question without echo, once; anything else gets nothing.
QUESTIONERS = [
    ("two questions in one round", "192.168.1.31", [[["Password: ", False], ["Code: ", False]]], []),
    ("a question with echo", "192.168.1.32", [[["Login: ", True]]], []),
    ("the password asked again", "192.168.1.33", [[["Password: ", False]]], [PASSWORD]),
    ("rounds without questions, without end", "192.168.1.34", [[]], []),
]


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _hosts():
    hosts = {}
    for _, ip, server, _ in ROUTERS:
        server.password = PASSWORD
        server.tmpfs = ROUTER_TMPFS
        hosts[ip] = server
    hosts[GROUP1] = OpenSSH(mode="group1", password=PASSWORD, tmpfs=ROUTER_TMPFS)
    for _, ip, rounds, _ in QUESTIONERS:
        hosts[ip] = labkit.RecordingSSH(questions=rounds)
    # The chatty router's root shell: bash reads ~/.bashrc for a command that
    # an SSH server starts, and this one prints a line first. Written to the
    # router's private /tmp.
    hosts[CHATTY].setup = (
        "echo %s > /tmp/.bashrc" % _quote("echo " + _quote(WELCOME)),
        "mount --bind /tmp/.bashrc /root/.bashrc",
    )
    return hosts


class RoutersInTheLab(LabTestCase):
    hosts = _hosts()

    @classmethod
    def set_up_lab(cls):
        cls.panel = TestPanel(cls.lab)
        cls.panel.serve_bootstrap()
        cls.helper = cls.lab.start_helper(HELPER, env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN})

    def install(self, target):
        stream = Page.in_lab(self.lab, self.helper, ORIGIN).install(
            {"targetIp": target, "password": PASSWORD, "saveProfile": False}
        )
        self.assertIsNone(stream.refusal, stream.refusal)
        events = stream.events
        for e in events:
            e.pop("timestamp", None)
        return events

    def test_every_router_installs_to_completed(self):
        for name, ip, _, kind in ROUTERS:
            with self.subTest(name):
                events = self.install(ip)
                last = events[-1] if events else None
                self.assertEqual(last, COMPLETED, "%s: %s" % (name, events[-4:]))
                # The key the helper's order picks is the one found (and pinned).
                shown = "Роутер %s найден. fingerprint=%s." % (ip, self.lab.fingerprint(ip, kind))
                router_found = [e for e in events if e["stage"] == "router found"]
                self.assertTrue(router_found and router_found[0]["message"].startswith(shown), router_found)

    def test_a_pinned_rsa_key_is_asked_for_first(self):
        # dropbear with all three keys shows ECDSA by the helper's own order;
        # with its RSA key pinned (by an older install), RSA is asked for first.
        ip = "192.168.1.14"
        rsa = self.lab.fingerprint(ip, "rsa")
        helper = self.lab.start_helper(
            HELPER,
            env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN},
            state={ip: (rsa, "ssh-rsa")},
            addr="127.0.0.1:38472",
        )
        try:
            stream = Page.in_lab(self.lab, helper, ORIGIN).install(
                {"targetIp": ip, "password": PASSWORD, "saveProfile": False}
            )
        finally:
            helper.stop()
        events = [{k: v for k, v in e.items() if k != "timestamp"} for e in stream.events]
        self.assertEqual(events[-1] if events else None, COMPLETED, events[-4:])
        router_found = [e for e in events if e["stage"] == "router found"]
        self.assertEqual(router_found[0]["message"], "Роутер %s найден. fingerprint=%s." % (ip, rsa))

    def test_a_chatty_shell_keeps_its_lines_in_the_log(self):
        events = self.install(CHATTY)
        self.assertEqual(events[-1], COMPLETED)
        welcomes = [e for e in events if e.get("copyableLogChunk") == WELCOME]
        self.assertGreaterEqual(len(welcomes), 3, "one welcome line for each of the three commands")

    def test_a_modern_server_negotiates_a_modern_exchange(self):
        self.install("192.168.1.21")
        log = self.lab.log("192.168.1.21")
        self.assertRegex(log, r"kex: algorithm: (curve25519-sha256|sntrup761x25519-sha512@openssh.com)\b")
        ciphers = re.findall(r"kex: client->server cipher: (\S+)", log)
        self.assertTrue(ciphers, log[-2000:])
        self.assertEqual(set(ciphers), {"chacha20-poly1305@openssh.com"})
        self.assertNotIn("diffie-hellman-group14-sha1", "\n".join(re.findall(r"kex: algorithm: .*", log)))

    def test_legacy_algorithms_are_negotiated_only_when_nothing_else_is_offered(self):
        self.install("192.168.1.22")
        log = self.lab.log("192.168.1.22")
        self.assertIn("kex: algorithm: diffie-hellman-group14-sha1", log)
        self.assertIn("kex: client->server cipher: aes128-cbc MAC: hmac-sha1", log)

    def test_keyboard_interactive_gives_the_password_once_to_one_question(self):
        for name, ip, _, answers in QUESTIONERS:
            with self.subTest(name):
                events = self.install(ip)
                self.assertEqual(events[-1], AUTH_FAILED)
                got = [json.loads(line.split("answer=", 1)[1]) for line in self.lab.log(ip).splitlines() if line.startswith("answer ")]
                self.assertEqual(got, answers)

    def test_1024_bit_groups_stay_refused(self):
        events = self.install(GROUP1)
        self.assertEqual(events[-1]["stage"], "router found")
        self.assertEqual(events[-1].get("code"), "router_not_found")


if __name__ == "__main__":
    labkit.exit_if_unavailable()
    if "--helper" in sys.argv:
        i = sys.argv.index("--helper")
        HELPER = sys.argv[i + 1]
        del sys.argv[i : i + 2]
    unittest.main(verbosity=2)
