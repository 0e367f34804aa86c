#!/usr/bin/env python3
"""Wall time of one install in the lab beside OpenSSH's client running the same
three remote commands against the same router. A benchmark: it prints figures
and judges nothing.

    sudo python3 bench/install_vs_openssh.py [--helper PATH]

The helper's time runs from sending POST /install to reading the "completed"
event; it includes the host-key probe (one extra SSH handshake), the login and
the three commands on one connection. OpenSSH (`sshpass` + `ssh`) is timed two
ways: three separate `ssh` runs (a handshake each), and one master connection
carrying the three commands (ControlMaster), the closer match. Everything runs
in the lab's namespaces; nothing reaches this machine's network.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.join(HERE, "..", "tests", "lab")
sys.path.insert(0, LAB_DIR)

import lab  # noqa: E402
from lab import Dropbear, Lab  # noqa: E402

ORIGIN = "http://192.168.1.2:3000"
ROUTER = "192.168.1.1"
PASSWORD = "bench-router-pass"
STATUS = {
    "inventory": {
        "controllerVersion": "0.9.3-lab",
        "packageVersions": {"luci-app-passwall2": "25.1.1-r1"},
        "serviceHealth": {"controller": "running", "passwall": "running", "dnsmasq": "running"},
    }
}
# The helper's three remote commands, byte for byte.
COMMANDS = [
    "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
    "'http://192.168.1.2:3000/install/ax3000t-bootstrap.sh'",
    "sh /tmp/lumora-ax3000t-bootstrap.sh",
    "sh /usr/libexec/lumora-controller/render-config.sh /tmp/lumora-install-helper-status.json"
    " && cat /tmp/lumora-install-helper-status.json",
]
SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]


# ---- run inside the desktop namespace ------------------------------------------------------


def drive_install(helper_url):
    """Health, install and the event stream, as a page does; prints the seconds
    from the install request to the "completed" event."""
    import http.client
    import urllib.parse

    parts = urllib.parse.urlsplit(helper_url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    conn.request("GET", "/health", headers={"Origin": ORIGIN})
    token = json.loads(conn.getresponse().read())["sessionToken"]
    body = json.dumps({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": False})
    start = time.monotonic()
    conn.request(
        "POST",
        "/install",
        body=body,
        headers={"Origin": ORIGIN, "X-Lumora-Install-Session": token, "Content-Type": "application/json"},
    )
    session_id = json.loads(conn.getresponse().read())["sessionId"]
    events = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    events.request("GET", "/events/%s?token=%s" % (session_id, token), headers={"Origin": ORIGIN})
    resp = events.getresponse()
    last = None
    marks = []  # arrival of each stage event, seconds since the request
    while True:
        line = resp.readline()
        if not line:
            break
        if line.startswith(b"data: "):
            last = json.loads(line[6:])
            if last["state"] != "running":
                marks.append([last["stage"], time.monotonic() - start])
            if last["state"] == "failure" or last["stage"] == "completed":
                break
    print(json.dumps({"seconds": time.monotonic() - start, "last": last, "marks": marks}))


def drive_openssh(control_dir):
    ssh = ["sshpass", "-p", PASSWORD, "ssh"] + SSH_OPTIONS
    separate = time.monotonic()
    for command in COMMANDS:
        subprocess.run(ssh + ["root@" + ROUTER, command], check=True, capture_output=True)
    separate = time.monotonic() - separate

    control = ["-o", "ControlPath=" + os.path.join(control_dir, "master")]
    shared = time.monotonic()
    master = subprocess.Popen(ssh + control + ["-M", "-N", "root@" + ROUTER], stdin=subprocess.DEVNULL)
    try:
        check = ["ssh"] + control + ["-O", "check", "root@" + ROUTER]
        while subprocess.run(check, capture_output=True).returncode != 0:
            if master.poll() is not None:
                sys.exit("the OpenSSH master connection ended")
            time.sleep(0.01)
        for command in COMMANDS:
            subprocess.run(["ssh"] + SSH_OPTIONS + control + ["root@" + ROUTER, command], check=True, capture_output=True)
        shared = time.monotonic() - shared
    finally:
        subprocess.run(["ssh"] + control + ["-O", "exit", "root@" + ROUTER], capture_output=True)
        try:
            master.wait(timeout=10)
        except subprocess.TimeoutExpired:
            master.kill()
            master.wait()
    print(json.dumps({"separate": separate, "shared": shared}))


# ---- the lab side ---------------------------------------------------------------------------


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "drive-install":
        return drive_install(sys.argv[2])
    if len(sys.argv) > 2 and sys.argv[1] == "drive-openssh":
        return drive_openssh(sys.argv[2])

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--helper",
        default=os.environ.get(
            "HELPER_BINARY", os.path.join(HERE, "..", "build", "apps", "install-helper", "lumora-install-helper")
        ),
    )
    args = parser.parse_args()
    lab.exit_if_unavailable()

    with Lab(hosts={ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}) as the_lab:
        lab.publish_test_panel(the_lab, {"PANEL_ORIGIN": ORIGIN, "STATUS_JSON": json.dumps(STATUS), "BOOTSTRAP_EXIT": "0"})
        helper = the_lab.start_helper(args.helper, env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN})

        run = the_lab.run_in_desktop([sys.executable, os.path.abspath(__file__), "drive-install", helper.url])
        if run.returncode != 0:
            sys.exit("install driver failed: " + run.stderr)
        install = json.loads(run.stdout)
        if install["last"] is None or install["last"]["stage"] != "completed":
            sys.exit("the install did not complete: %r" % (install["last"],))

        control_dir = os.path.join(the_lab.workdir, "ssh-control")
        os.makedirs(control_dir)
        run = the_lab.run_in_desktop([sys.executable, os.path.abspath(__file__), "drive-openssh", control_dir])
        if run.returncode != 0:
            sys.exit("openssh driver failed: " + run.stderr)
        openssh = json.loads(run.stdout)

    helper_s = install["seconds"]
    previous = 0.0
    for stage, at in install["marks"]:
        print("  %-22s at %6.3f s  (+%.3f)" % (stage, at, at - previous))
        previous = at
    print("install through the helper (probe, login, 3 commands): %7.3f s" % helper_s)
    print("OpenSSH, 3 separate ssh runs:                          %7.3f s   helper/OpenSSH = %.2f" % (openssh["separate"], helper_s / openssh["separate"]))
    print("OpenSSH, 1 master connection + 3 commands:             %7.3f s   helper/OpenSSH = %.2f" % (openssh["shared"], helper_s / openssh["shared"]))


if __name__ == "__main__":
    main()
