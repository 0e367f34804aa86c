"""Runs a package's maintainer script as the package manager would, with
stand-ins for systemctl and loginctl that record every call, in a private
mount namespace whose /run says that systemd runs. Nothing on this machine is
enabled, started or stopped.

    calls = run_scriptlet(path, ["configure", ""], users={"alice": True, "bob": False})

`users` are the logged-in users (uids 1000, 1001, ... in that order), each with
whether a graphical session of theirs is active. Gives the calls, one
"systemctl ARGS" or "loginctl ARGS" string each, in order. Needs root
(unshare, mount).

With `system`, a SystemDirs, Debian's own helpers (deb-systemd-helper,
deb-systemd-invoke) run for real against the package's user units bound over
/usr/lib/systemd/user, and against /etc/systemd/user and /var/lib/systemd of
the SystemDirs, which outlive the run (install, then remove, then purge). The
systemctl stand-in then answers as a service manager would: what
`systemctl --root` does offline (presets, enablement) is done by the real
systemctl on those directories, and a start or restart asked of a user's
manager runs the unit's ExecCondition= commands first, as the manager does,
recording "manager USER: started UNIT" or "manager USER: skipped UNIT".
"""

import os
import subprocess
import tempfile

_SYSTEMCTL = r"""#!/usr/bin/python3
import os, subprocess, sys

args = sys.argv[1:]
with open(os.environ["SCRIPTLET_CALLS"], "a") as f:
    f.write(" ".join(["systemctl"] + args) + "\n")
users = os.environ["SCRIPTLET_USERS"].split()
graphical = os.environ["SCRIPTLET_GRAPHICAL"].split()
REAL = "/usr/bin/systemctl"
UNITS = "/usr/lib/systemd/user"


def record(line):
    with open(os.environ["SCRIPTLET_CALLS"], "a") as f:
        f.write(line + "\n")


def user_of(args):
    # -M alice@ / --machine 1000@ name a user's manager; inside a unit's own
    # command (ExecCondition=) it is the manager the unit runs under.
    for i, a in enumerate(args[:-1]):
        if a in ("-M", "--machine"):
            who = args[i + 1].rstrip("@")
            return users[int(who) - 1000] if who.isdigit() else who
    return os.environ.get("SCRIPTLET_AS_USER")


def verb_and_units(args):
    words = [a for a in args if not a.startswith("-") and a not in ("-M", "--machine")]
    machine = [args[i + 1] for i, a in enumerate(args[:-1]) if a in ("-M", "--machine")]
    words = [w for w in words if w not in machine]
    return (words[0], words[1:]) if words else (None, [])


def exec_conditions(unit):
    path = os.path.join(UNITS, unit)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [l.split("=", 1)[1].strip() for l in f if l.startswith("ExecCondition=")]


if any(a.startswith("--root=") for a in args):
    os.execv(REAL, [REAL] + args)  # offline: presets and links on the bound directories
if "--version" in args:
    print("systemd 252 (252)")
    sys.exit(0)
verb, units = verb_and_units(args)
user = user_of(args)
if verb == "list-units":
    for uid, _ in enumerate(users, start=1000):
        print("user@%d.service loaded active running User Manager for UID %d" % (uid, uid))
elif verb == "is-enabled" and user:
    sys.exit(subprocess.run([REAL, "--root=/", "--global", "is-enabled"] + units).returncode)
elif verb == "is-active":
    sys.exit(0 if user in graphical and "graphical-session.target" in units else 3)
elif verb in ("start", "restart") and user:
    for unit in dict.fromkeys(units):
        conditions = exec_conditions(unit)
        if conditions is None:
            continue
        env = dict(os.environ, SCRIPTLET_AS_USER=user)
        met = all(subprocess.run(c.replace(REAL, sys.argv[0], 1).split(), env=env).returncode == 0
                  for c in conditions)
        record("manager %s: %s %s" % (user, "started" if met else "skipped", unit))
"""

_LOGINCTL = """#!/bin/sh
echo "loginctl $*" >> "$SCRIPTLET_CALLS"
uid=1000
for user in $SCRIPTLET_USERS; do
  echo "$uid $user"
  uid=$((uid + 1))
done
"""

# A desktop has no policy-rc.d; a container often has one that forbids every
# start, which deb-systemd-invoke obeys. Inside the namespace it allows.
_POLICY = "#!/bin/sh\nexit 0\n"


class SystemDirs:
    """/etc/systemd/user and /var/lib/systemd of a scratch system, and the
    package's user units to put in /usr/lib/systemd/user."""

    def __init__(self, parent, unit_dir):
        self.unit_dir = unit_dir
        self.etc_user = os.path.join(parent, "etc-systemd-user")
        self.var_lib = os.path.join(parent, "var-lib-systemd")
        os.makedirs(self.etc_user, exist_ok=True)
        os.makedirs(self.var_lib, exist_ok=True)

    def enabled_links(self):
        """The links below /etc/systemd/user, relative to it, with their targets."""
        links = {}
        for dirpath, _, names in os.walk(self.etc_user):
            for n in names:
                path = os.path.join(dirpath, n)
                if os.path.islink(path):
                    links[os.path.relpath(path, self.etc_user)] = os.readlink(path)
        return links


PACKAGE = "lumora-install-helper"


def run_scriptlet(path, args, users, system=None):
    with tempfile.TemporaryDirectory(prefix="lumora-scriptlet-") as tmp:
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        for name, text in (("systemctl", _SYSTEMCTL), ("loginctl", _LOGINCTL), ("policy-rc.d", _POLICY)):
            with open(os.path.join(bindir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bindir, name), 0o755)
        calls = os.path.join(tmp, "calls")
        open(calls, "w").close()
        env = {
            "PATH": bindir + ":/usr/sbin:/usr/bin:/sbin:/bin",
            "SCRIPTLET_CALLS": calls,
            "SCRIPTLET_USERS": " ".join(users),
            "SCRIPTLET_GRAPHICAL": " ".join(u for u, graphical in users.items() if graphical),
            # What dpkg tells a maintainer script (Debian's helpers act only then).
            "DPKG_MAINTSCRIPT_PACKAGE": PACKAGE,
            "DPKG_MAINTSCRIPT_NAME": os.path.basename(path),
        }
        # /run of its own, marked as a system that runs systemd.
        script = 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system'
        if system:
            env.update(UNIT_DIR=system.unit_dir, ETC_USER=system.etc_user, VAR_LIB=system.var_lib,
                       POLICY=os.path.join(bindir, "policy-rc.d"))
            script += (' && mkdir -p /etc/systemd/user /var/lib/systemd'
                       ' && mount --bind "$UNIT_DIR" /usr/lib/systemd/user'
                       ' && mount --bind "$ETC_USER" /etc/systemd/user'
                       ' && mount --bind "$VAR_LIB" /var/lib/systemd'
                       ' && { [ ! -e /usr/sbin/policy-rc.d ] || mount --bind "$POLICY" /usr/sbin/policy-rc.d; }')
        script += ' && exec sh "$@"'
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", path] + list(args),
            env=env, capture_output=True, text=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError("%s %s exited %d: %s" % (path, args, proc.returncode, proc.stderr))
        with open(calls) as f:
            return [line.rstrip("\n") for line in f if line.strip()]


UNIT = "lumora-install-helper.service"


def expected_calls(kind, users):
    """What the .rpm's scripts should do: kind is "install", "upgrade" or "remove"."""
    calls = []
    if kind == "install":
        calls.append("systemctl --global enable " + UNIT)
    calls.append("loginctl list-users --no-legend")
    for user, graphical in users.items():
        m = "systemctl --user -M %s@ " % user
        if kind == "install":
            calls += [m + "daemon-reload", m + "is-active --quiet graphical-session.target"]
            if graphical:
                calls.append(m + "start " + UNIT)
        elif kind == "upgrade":
            calls += [m + "daemon-reload", m + "try-restart " + UNIT]
        else:
            calls.append(m + "stop " + UNIT)
    if kind == "remove":
        calls.append("systemctl --global disable " + UNIT)
    return calls
