#!/usr/bin/env python3
"""tools/dev-panel/serve.py as a developer meets it: its help, the URL it
prints for each kind of --bind, and the one-line refusals when it cannot
listen. Listens on loopback only."""

import os
import socket
import subprocess
import sys
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVE = os.path.join(ROOT, "tools", "dev-panel", "serve.py")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def run(*args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMORA_DEV_PANEL_")}
    return subprocess.run([sys.executable, SERVE, *args], capture_output=True, text=True, env=env, timeout=60)


class Serving:
    """serve.py running until the block ends; `url` is the URL it printed."""

    def __init__(self, *args):
        self.args = args

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, SERVE, *self.args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.url = line.removeprefix("dev panel on ").strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


class Help(unittest.TestCase):
    def test_help_is_whole(self):
        out = run("--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        # The description ends in a full sentence, and every option is explained.
        self.assertIn("exits with status 1.\n", out.stdout)
        for option in ("--bind", "--port", "--bootstrap", "--install-file", "--tls-cert", "--tls-key"):
            self.assertIn(option, out.stdout)
        self.assertIn("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", out.stdout)


class PrintedURL(unittest.TestCase):
    """The printed URL opens the page: a wildcard address becomes localhost,
    an IPv6 address is bracketed."""

    CASES = [("127.0.0.1", "http://localhost:"), ("0.0.0.0", "http://localhost:"),
             ("localhost", "http://localhost:"), ("::1", "http://[::1]:"), ("::", "http://localhost:")]

    def test_each_bind(self):
        for bind, prefix in self.CASES:
            if ":" in bind and not has_ipv6_loopback():
                continue
            with self.subTest(bind=bind), Serving("--bind", bind, "--port", "0") as s:
                self.assertTrue(s.url.startswith(prefix), s.url)
                self.assertNotIn("0.0.0.0", s.url)
                with urllib.request.urlopen(s.url, timeout=30) as reply:
                    self.assertIn(b"dev panel", reply.read())

    def test_missing_bootstrap_hint_ends_in_one_full_stop(self):
        with Serving("--bind", "127.0.0.1", "--port", "0") as s:
            with self.assertRaises(urllib.error.HTTPError) as caught:
                urllib.request.urlopen(s.url + "install/ax3000t-bootstrap.sh", timeout=30)
            page = caught.exception.read().decode()
            self.assertIn("--bootstrap FILE.", page)
            self.assertNotIn("FILE..", page)


class CannotListen(unittest.TestCase):
    """Each refusal is one line on standard error and exit status 1, no traceback."""

    def assertOneLine(self, out, *words):
        self.assertEqual(out.returncode, 1, out)
        self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
        self.assertNotIn("Traceback", out.stderr)
        for word in words:
            self.assertIn(word, out.stderr)

    def test_port_in_use(self):
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            if family == socket.AF_INET6 and not has_ipv6_loopback():
                continue
            with self.subTest(address=address), socket.socket(family) as taken:
                taken.bind((address, 0))
                taken.listen()
                port = taken.getsockname()[1]
                self.assertOneLine(run("--bind", address, "--port", str(port)), "port is in use", str(port))

    def test_address_not_of_this_machine(self):
        # Documentation addresses (RFC 5737, RFC 3849), never assigned here.
        for address in ("192.0.2.1", "2001:db8::1", "[2001:db8::1]"):
            with self.subTest(address=address):
                self.assertOneLine(run("--bind", address, "--port", "0"), "not an address of this machine")


if __name__ == "__main__":
    unittest.main()
