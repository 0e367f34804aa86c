"""Runs a package's maintainer script as the package manager would, with
stand-ins for systemctl and loginctl that record every call, in a private
mount namespace whose /run says that systemd runs. Nothing on this machine is
enabled, started or stopped.

    calls = run_scriptlet(path, ["configure", ""], users={"alice": True, "bob": False})

`users` are the logged-in users, each with whether a graphical session of
theirs is active. Gives the calls, one "systemctl ARGS" or "loginctl ARGS"
string each, in order. Needs root (unshare, mount).
"""

import os
import subprocess
import tempfile

_SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >> "$SCRIPTLET_CALLS"
# is-active graphical-session.target answers for the users that have one.
case " $* " in
  *" is-active "*)
    for user in $SCRIPTLET_GRAPHICAL; do
      case " $* " in *" -M $user@ "*) exit 0 ;; esac
    done
    exit 3 ;;
esac
exit 0
"""

_LOGINCTL = """#!/bin/sh
echo "loginctl $*" >> "$SCRIPTLET_CALLS"
uid=1000
for user in $SCRIPTLET_USERS; do
  echo "$uid $user"
  uid=$((uid + 1))
done
"""


def run_scriptlet(path, args, users):
    with tempfile.TemporaryDirectory(prefix="lumora-scriptlet-") as tmp:
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        for name, text in (("systemctl", _SYSTEMCTL), ("loginctl", _LOGINCTL)):
            with open(os.path.join(bindir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bindir, name), 0o755)
        calls = os.path.join(tmp, "calls")
        open(calls, "w").close()
        env = {
            "PATH": bindir + ":/usr/bin:/bin",
            "SCRIPTLET_CALLS": calls,
            "SCRIPTLET_USERS": " ".join(users),
            "SCRIPTLET_GRAPHICAL": " ".join(u for u, graphical in users.items() if graphical),
        }
        # /run of its own, marked as a system that runs systemd.
        script = 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec sh "$@"'
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", path] + list(args),
            env=env, capture_output=True, text=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError("%s %s exited %d: %s" % (path, args, proc.returncode, proc.stderr))
        with open(calls) as f:
            return [line.rstrip("\n") for line in f if line.strip()]


UNIT = "lumora-install-helper.service"


def expected_calls(kind, users):
    """What a script should do: kind is "install", "upgrade" or "remove"."""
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
