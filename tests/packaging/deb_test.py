#!/usr/bin/env python3
"""Builds the Debian package with cpack and checks what it would install.

The package is built into a temporary directory and unpacked with `dpkg -x` into
a scratch root; nothing is installed on this machine.

usage: deb_test.py CPACK CPACK_CONFIG
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from scriptlets import SystemDirs, run_scriptlet

CPACK, CPACK_CONFIG = sys.argv[1], sys.argv[2]

UNIT = "usr/lib/systemd/user/lumora-install-helper.service"
AUTOSTART = "etc/xdg/autostart/lumora-install-helper.desktop"
BINARY = "usr/bin/lumora-install-helper"
TRUST = "usr/bin/lumora-install-helper-trust"
DOCS = ["usr/share/doc/lumora-install-helper/copyright", "usr/share/doc/lumora-install-helper/changelog.gz",
        "usr/share/man/man1/lumora-install-helper.1.gz", "usr/share/man/man1/lumora-install-helper-trust.1.gz",
        "usr/share/bash-completion/completions/lumora-install-helper-trust"]
USERS = {"alice": True, "bob": False}  # logged in; alice in a graphical session
GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"

# Libraries the helper loads at run time, as Debian 12 names their packages;
# and what the maintainer scripts' deb-systemd-invoke --user needs.
RUNTIME_PACKAGES = ["libc6", "libstdc++6", "libssh-4", "libsecret-1-0",
                    "libglib2.0-0", "libsystemd0", "init-system-helpers"]
UNIT_NAME = "lumora-install-helper.service"
# lintian's tags about the maintainer scripts, the unit and hardening: none may show.
LINTIAN_FORBIDDEN = re.compile(r"^\S+: (hardening-|maintainer-script-|systemd-|command-in-|"
                               r"(postinst|prerm|postrm|preinst)-)")


def run(*args, **kw):
    proc = subprocess.run(args, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    return proc


def depends_names(field):
    """Package names of a Depends field, alternatives included, versions dropped."""
    names = set()
    for clause in field.split(","):
        for alt in clause.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


class DebPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumora-deb-")
        out = os.path.join(cls.tmp, "out")
        run(CPACK, "-G", "DEB", "--config", CPACK_CONFIG, "-B", out)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg", "-x", cls.deb, cls.root)
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_control_names_the_package_and_its_runtime_libraries(self):
        self.assertEqual(self.field("Package"), "lumora-install-helper")
        self.assertEqual(self.field("Version"), "0.1.0")
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)
        depends = depends_names(self.field("Depends"))
        for pkg in RUNTIME_PACKAGES:
            self.assertIn(pkg, depends, f"Depends: {self.field('Depends')}")
        # Boost is compiled in: no package named after its version.
        self.assertFalse([pkg for pkg in depends if "boost" in pkg], depends)
        # The trust command's completion does nothing without bash-completion.
        self.assertIn("bash-completion", depends_names(self.field("Recommends")))
        # Every declared dependency must be a package this machine's apt knows.
        for pkg in depends:
            run("apt-cache", "show", pkg)

    def test_files_land_in_place(self):
        files = set()
        for dirpath, _, names in os.walk(self.root):
            for n in names:
                files.add(os.path.relpath(os.path.join(dirpath, n), self.root))
        for path in [BINARY, TRUST, UNIT, AUTOSTART] + DOCS:
            self.assertIn(path, files)
        self.assertFalse([f for f in files if f.startswith("usr/local/")], files)
        self.assertTrue(os.access(os.path.join(self.root, BINARY), os.X_OK))
        self.assertTrue(os.access(os.path.join(self.root, TRUST), os.X_OK))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertIn("/" + AUTOSTART, f.read().split())
        for script in ("postinst", "prerm"):
            self.assertTrue(os.access(os.path.join(self.control, script), os.X_OK), script)
            run("sh", "-n", os.path.join(self.control, script))

    def test_trust_command_holds_neither_the_http_server_nor_the_ssh_client(self):
        trust = os.path.join(self.root, TRUST)
        # The package's binaries are stripped; the build's own copy has the
        # symbols to read.
        built = os.path.join(os.path.dirname(CPACK_CONFIG), "apps", "install-helper",
                             "lumora-install-helper-trust")
        defined = run("nm", "-C", "--defined-only", built).stdout
        for name in ("lumora::httpServer", "lumora::helperApi", "lumora::dialSSH",
                     "lumora::eventStream", "lumora::connection::"):
            self.assertNotIn(name, defined)
        # Nor does it load the SSH library.
        imported = run("nm", "-D", "--undefined-only", trust).stdout
        self.assertFalse([line for line in imported.splitlines() if " ssh_" in line])
        self.assertIn("lumora::trustListing", defined)  # the symbols are there to be read

    def test_packaged_binaries_load_no_boost_library(self):
        for path in (BINARY, TRUST):
            dynamic = run("readelf", "-d", os.path.join(self.root, path)).stdout
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
            self.assertIn("libc.so.6", needed, path)
            self.assertFalse([lib for lib in needed if "boost" in lib], f"{path}: {needed}")

    def test_packaged_binaries_are_stripped(self):
        for path in (BINARY, TRUST):
            self.assertIn(", stripped", run("file", os.path.join(self.root, path)).stdout, path)

    def test_packaged_binary_runs_and_fails_start_up_as_documented(self):
        # A relative XDG_CONFIG_HOME ends start-up before anything listens.
        env = {"PATH": "/usr/bin:/bin", "XDG_CONFIG_HOME": "relative/dir",
               "LUMORA_INSTALL_HELPER_ADDR": "127.0.0.1:1"}
        proc = subprocess.run([os.path.join(self.root, BINARY)], env=env,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        self.assertEqual(proc.stderr,
                         "failed to start install helper: path in $XDG_CONFIG_HOME is relative\n")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("deb-systemd-helper"),
                         "needs root, unshare and init-system-helpers")
    def test_maintainer_scripts_enable_for_everyone_start_in_graphical_sessions_and_stop_on_removal(self):
        # Debian's helpers, run for real on a scratch /etc/systemd/user: they
        # ask every user's manager to restart the unit, and the unit's own
        # condition keeps it to graphical sessions (alice, not bob).
        system = SystemDirs(tempfile.mkdtemp(dir=self.tmp), os.path.join(self.root, "usr/lib/systemd/user"))
        script = lambda name: os.path.join(self.control, name)
        enabled = {"graphical-session.target.wants/" + UNIT_NAME: "/" + UNIT}
        in_graphical_sessions = ["manager alice: started " + UNIT_NAME, "manager bob: skipped " + UNIT_NAME]

        def managers(calls):
            return [c for c in calls if c.startswith("manager ")]

        def stopped(calls):
            return [c.split("--machine ")[1].split()[0] for c in calls if re.search(r" stop \S", c)]

        for args in (["configure", ""], ["configure", "0.0.9"]):  # install, then upgrade
            with self.subTest(postinst=args):
                calls = run_scriptlet(script("postinst"), args, USERS, system)
                self.assertEqual(managers(calls), in_graphical_sessions, calls)
                self.assertEqual(stopped(calls), [], calls)
                self.assertEqual(system.enabled_links(), enabled)
        self.assertEqual(run_scriptlet(script("prerm"), ["upgrade", "0.1.1"], USERS, system), [])
        calls = run_scriptlet(script("prerm"), ["remove"], USERS, system)
        self.assertEqual(stopped(calls), ["1000@", "1001@"], calls)
        self.assertEqual(managers(calls), [])
        # Removed, the enablement stays for a reinstall; purged, it goes.
        run_scriptlet(script("postrm"), ["remove"], USERS, system)
        self.assertEqual(system.enabled_links(), enabled)
        run_scriptlet(script("postrm"), ["purge"], USERS, system)
        self.assertEqual(system.enabled_links(), {})

    def test_maintainer_scripts_are_written_by_debhelper(self):
        for script in ("postinst", "prerm", "postrm"):
            with open(os.path.join(self.control, script)) as f:
                text = f.read()
            self.assertIn("# Automatically added by dh_installsystemduser", text, script)
            self.assertNotIn("loginctl", text, script)

    def test_autostart_entry_is_left_to_systemd_by_every_session_manager(self):
        with open(os.path.join(self.root, AUTOSTART)) as f:
            keys = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith("#"))
        self.assertEqual(keys.get("X-systemd-skip"), "true")  # systemd's autostart generator
        self.assertEqual(keys.get("X-GNOME-HiddenUnderSystemd"), "true")  # GNOME's session manager

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is absent")
    def test_unit_is_hardened(self):
        proc = subprocess.run(["systemd-analyze", "security", "--offline=true", "--root=/",
                               os.path.join(self.root, UNIT)], capture_output=True, text=True, timeout=60)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", proc.stdout)
        self.assertIsNotNone(level, proc.stdout + proc.stderr)
        # Judged as a system service run as root; as a user unit it runs as the
        # user, without capabilities. The unhardened unit scored 9.6.
        self.assertLessEqual(float(level.group(1)), 6.5, proc.stdout)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is absent")
    def test_lintian_finds_no_error_and_nothing_about_scripts_unit_or_hardening(self):
        proc = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb],
                              capture_output=True, text=True, timeout=240)
        errors = [line for line in proc.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], proc.stdout + proc.stderr)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        tags = [line for line in proc.stdout.splitlines() if LINTIAN_FORBIDDEN.match(line[3:])]
        self.assertEqual(tags, [], proc.stdout)

    def test_unit_says_when_it_is_ready_and_names_its_manual_pages(self):
        with open(os.path.join(self.root, UNIT)) as f:
            keys = [line.strip().split("=", 1) for line in f if "=" in line and not line.startswith("#")]
        self.assertIn(["Type", "notify"], keys)
        documentation = " ".join(v for k, v in keys if k == "Documentation").split()
        self.assertEqual(documentation, ["man:lumora-install-helper(1)", "man:lumora-install-helper-trust(1)"])
        for page in documentation:
            name = page[len("man:"):-len("(1)")]
            self.assertTrue(os.path.exists(os.path.join(self.root, "usr/share/man/man1", name + ".1.gz")), page)

    def test_manual_pages_render(self):
        for page in ("lumora-install-helper.1.gz", "lumora-install-helper-trust.1.gz"):
            path = os.path.join(self.root, "usr/share/man/man1", page)
            proc = subprocess.run(["sh", "-c", 'zcat "$1" | groff -man -Tutf8 -ww -z', "sh", path],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""), page)
            with gzip.open(path, "rt") as f:
                self.assertIn("0.1.0", f.read(), "the version is filled in")

    def test_unit_enables_for_the_graphical_session(self):
        # What postinst does on a real system, done on the scratch root.
        run("systemctl", "--root", self.root, "--global", "enable",
            "lumora-install-helper.service")
        link = os.path.join(self.root, "etc/systemd/user/graphical-session.target.wants",
                            "lumora-install-helper.service")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "/" + UNIT)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("systemd-analyze") and shutil.which("unshare"),
                         "needs root, systemd-analyze and unshare")
    def test_unit_verifies_cleanly_with_the_packaged_binary_on_the_path(self):
        # systemd resolves the bare ExecStart name on its fixed search path; in
        # a private mount namespace the packaged bin directory stands in for
        # /usr/local/bin, so nothing is installed on this machine. The manual
        # pages that Documentation= names are looked up in the package.
        runtime = tempfile.mkdtemp(dir=self.tmp)
        script = 'mount --bind "$1" /usr/local/bin && exec systemd-analyze --user verify "$2"'
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             os.path.join(self.root, "usr/bin"), os.path.join(self.root, UNIT)],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(self.root, "usr/share/man")),
            capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    @unittest.skipUnless(os.path.exists(GENERATOR), "systemd's autostart generator is absent")
    def test_systemd_sessions_skip_the_autostart_entry(self):
        # Under systemd the unit starts the helper; the generator that turns
        # autostart entries into units must leave ours alone, or two would start.
        out = os.path.join(self.tmp, "generated")
        os.mkdir(out)
        env = {"PATH": os.path.join(self.root, "usr/bin"),
               "XDG_CONFIG_DIRS": os.path.join(self.root, "etc/xdg"),
               "XDG_CONFIG_HOME": os.path.join(self.tmp, "no-home"),
               "SYSTEMD_LOG_LEVEL": "debug"}
        proc = subprocess.run([GENERATOR, out, out, out], env=env,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("lumora-install-helper.desktop", proc.stderr)  # it did see the entry
        self.assertEqual(os.listdir(out), [])

    @unittest.skipUnless(shutil.which("desktop-file-validate"), "desktop-file-utils is absent")
    def test_autostart_entry_is_a_valid_desktop_file(self):
        proc = subprocess.run(["desktop-file-validate", os.path.join(self.root, AUTOSTART)],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
