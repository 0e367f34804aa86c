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

from scriptlets import expected_calls, run_scriptlet

CPACK, CPACK_CONFIG = sys.argv[1], sys.argv[2]

BINARIES = ["usr/bin/lumora-install-helper", "usr/bin/lumora-install-helper-trust"]
UNIT = "usr/lib/systemd/user/lumora-install-helper.service"
AUTOSTART = "etc/xdg/autostart/lumora-install-helper.desktop"
DOC = "usr/share/doc/lumora-install-helper/USING.md"
DOCS = ["usr/share/doc/lumora-install-helper/copyright", "usr/share/doc/lumora-install-helper/changelog.gz",
        "usr/share/man/man1/lumora-install-helper.1.gz", "usr/share/man/man1/lumora-install-helper-trust.1.gz",
        "usr/share/bash-completion/completions/lumora-install-helper-trust"]
USERS = {"alice": True, "bob": False}  # logged in; alice in a graphical session

# Shared objects the binaries load, as rpmbuild names what they require.
RUNTIME_LIBRARIES = ["libc.so.6()(64bit)", "libstdc++.so.6()(64bit)", "libssh.so.4()(64bit)",
                     "libsecret-1.so.0()(64bit)", "libglib-2.0.so.0()(64bit)", "libsystemd.so.0()(64bit)"]
# The sonames an rpm distribution's own packages provide under the same name
# (glibc, libstdc++, libgcc, libssh, libsecret, glib2, systemd-libs). A soname
# that carries a distribution's full library version (Boost's
# libboost_json.so.1.81.0) names a Debian build: nothing else provides it.
PORTABLE_SONAMES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
                    "ld-linux-aarch64.so.1", "libssh.so.4", "libsecret-1.so.0", "libglib-2.0.so.0",
                    "libgio-2.0.so.0", "libgobject-2.0.so.0", "libsystemd.so.0"}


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

    def test_requires_only_what_an_rpm_distribution_provides(self):
        requires = [r.strip() for r in self.query("--requires").split("\n") if r.strip()]
        print("\nRequires:\n  " + "\n  ".join(requires), file=sys.stderr)
        foreign = []
        for r in requires:
            # rpm's own features, the loader's hash style, the shell of the
            # scripts, and the package's own configuration file.
            if r.startswith(("rpmlib(", "rtld(", "config(lumora-install-helper)")) or r == "/bin/sh":
                continue
            soname = r.split("(", 1)[0]
            if soname not in PORTABLE_SONAMES:
                foreign.append(r)
        self.assertEqual(foreign, [], "requirements no rpm distribution provides")

    def test_files_land_in_place(self):
        listed = set(self.query("--list").split())
        for path in BINARIES + [UNIT, AUTOSTART, DOC]:
            self.assertIn("/" + path, listed)
        # Only our own files and folder: no system directories, nothing under /usr/local.
        self.assertEqual(sorted(p for p in listed if not p.startswith(tuple("/" + f for f in BINARIES + [UNIT, AUTOSTART]))),
                         sorted(["/usr/share/doc/lumora-install-helper", "/" + DOC] + ["/" + d for d in DOCS]))
        self.assertEqual(self.query("--configfiles").split(), ["/" + AUTOSTART])
        for path in BINARIES:
            self.assertTrue(os.access(os.path.join(self.root, path), os.X_OK), path)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_scriptlets_start_for_logged_in_users_and_stop_on_removal(self):
        scripts = self.query("--scripts")
        self.assertIn('postinstall scriptlet (using /bin/sh)', scripts)
        self.assertIn('preuninstall scriptlet (using /bin/sh)', scripts)
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "rpm")
        post, preun = os.path.join(here, "post.sh"), os.path.join(here, "preun.sh")
        # What the package carries is what is run here.
        for path in (post, preun):
            with open(path) as f:
                self.assertIn(f.read().strip(), scripts)
        cases = [(post, ["1"], "install"), (post, ["2"], "upgrade"), (preun, ["0"], "remove")]
        for path, args, kind in cases:
            with self.subTest(script=os.path.basename(path), args=args):
                self.assertEqual(run_scriptlet(path, args, USERS), expected_calls(kind, USERS))
        self.assertEqual(run_scriptlet(preun, ["1"], USERS), [])

    def test_header_describes_the_package(self):
        self.assertEqual(self.query("--queryformat", "%{SUMMARY}"),
                         "local service that lets the Lumora web panel install its agent on a home router")
        description = self.query("--queryformat", "%{DESCRIPTION}")
        self.assertIn("listens on 127.0.0.1:38471", description)
        self.assertNotIn("DESCRIPTION", description)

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
