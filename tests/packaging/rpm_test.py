#!/usr/bin/env python3
"""Builds the RPM package with cpack and checks what it would install.

The package is built into a temporary directory and unpacked with rpm2archive
and tar into a scratch root; nothing is installed on this machine.

usage: rpm_test.py CPACK CPACK_CONFIG
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CPACK, CPACK_CONFIG = sys.argv[1], sys.argv[2]

BINARIES = ["usr/bin/lumora-install-helper", "usr/bin/lumora-install-helper-trust"]
UNIT = "usr/lib/systemd/user/lumora-install-helper.service"
AUTOSTART = "etc/xdg/autostart/lumora-install-helper.desktop"
DOC = "usr/share/doc/lumora-install-helper/USING.md"

# Shared objects the binaries load, as rpmbuild names what they require.
RUNTIME_LIBRARIES = ["libc.so.6()(64bit)", "libstdc++.so.6()(64bit)", "libssh.so.4()(64bit)",
                     "libsecret-1.so.0()(64bit)", "libglib-2.0.so.0()(64bit)",
                     "libboost_json.so.1.81.0()(64bit)"]


def run(*args, **kw):
    proc = subprocess.run(args, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    return proc


class RpmPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumora-rpm-")
        out = os.path.join(cls.tmp, "out")
        run(CPACK, "-G", "RPM", "--config", CPACK_CONFIG, "-B", out)
        rpms = [f for f in os.listdir(out) if f.endswith(".rpm")]
        assert len(rpms) == 1, rpms
        cls.rpm = os.path.join(out, rpms[0])
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        run("rpm2archive", cls.rpm)
        run("tar", "-xzf", cls.rpm + ".tgz", "-C", cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def query(self, *what):
        return run("rpm", "-qp", *what, self.rpm).stdout

    def test_header_names_the_package_and_its_runtime_libraries(self):
        self.assertEqual(self.query("--queryformat", "%{NAME} %{VERSION} %{RELEASE}"),
                         "lumora-install-helper 0.1.0 1")
        arch = run("uname", "-m").stdout.strip()
        self.assertEqual(self.query("--queryformat", "%{ARCH}"), arch)
        self.assertTrue(os.path.basename(self.rpm) == f"lumora-install-helper-0.1.0-1.{arch}.rpm", self.rpm)
        requires = self.query("--requires").split("\n")
        for lib in RUNTIME_LIBRARIES:
            self.assertIn(lib, requires)

    def test_files_land_in_place(self):
        listed = set(self.query("--list").split())
        for path in BINARIES + [UNIT, AUTOSTART, DOC]:
            self.assertIn("/" + path, listed)
        # Only our own files and folder: no system directories, nothing under /usr/local.
        self.assertEqual(sorted(p for p in listed if not p.startswith(tuple("/" + f for f in BINARIES + [UNIT, AUTOSTART]))),
                         ["/usr/share/doc/lumora-install-helper", "/" + DOC])
        self.assertEqual(self.query("--configfiles").split(), ["/" + AUTOSTART])
        for path in BINARIES:
            self.assertTrue(os.access(os.path.join(self.root, path), os.X_OK), path)

    def test_scriptlets_enable_on_first_install_and_disable_on_removal(self):
        scripts = self.query("--scripts")
        self.assertIn('postinstall scriptlet (using /bin/sh)', scripts)
        self.assertIn('preuninstall scriptlet (using /bin/sh)', scripts)
        for name in ("post.sh", "preun.sh"):
            path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "rpm", name)
            run("sh", "-n", path)
        self.assertIn('[ "$1" -eq 1 ]', scripts.split("preuninstall")[0])
        self.assertIn('systemctl --global enable lumora-install-helper.service', scripts)
        self.assertIn('[ "$1" -eq 0 ]', scripts.split("preuninstall")[1])
        self.assertIn('systemctl --global disable lumora-install-helper.service', scripts)

    def test_packaged_binaries_run(self):
        env = {"PATH": "/usr/bin:/bin", "XDG_CONFIG_HOME": "relative/dir",
               "LUMORA_INSTALL_HELPER_ADDR": "127.0.0.1:1"}
        helper = subprocess.run([os.path.join(self.root, BINARIES[0])], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual((helper.returncode, helper.stdout, helper.stderr),
                         (1, "", "failed to start install helper: path in $XDG_CONFIG_HOME is relative\n"))
        trust = subprocess.run([os.path.join(self.root, BINARIES[1]), "--help"], env=env,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(trust.returncode, 0, trust.stderr)
        self.assertIn("forget-host ROUTER-ADDRESS", trust.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
