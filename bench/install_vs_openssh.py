#!/usr/bin/env python3
"""Wall time of an install and of a scan in the lab, beside OpenSSH's client
doing the same work against the same router. A benchmark: it prints figures
and judges nothing.

    sudo python3 bench/install_vs_openssh.py [--build DIR] [--previous DIR] [--rounds N]

Every round measures, one after another and in an order that alternates from
round to round:
- the helper's install, from sending POST /install to reading the "completed"
  event, with the time of each step taken from its stage event: the host-key
  probe (to "router found"), the login (to "ssh authenticated") and each of the
  three remote commands;
- OpenSSH (`sshpass` + `ssh`) running the same three commands, once as a
  script would (one `ssh` run per command, a handshake each) and once over one
  master connection (ControlMaster);
- the helper's scan (POST /scan) beside raw probes of the same candidate
  addresses, one address at a time as the scan probes them: a TCP connection
  that reads the SSH identification line, and an `ssh-keyscan` run (a key
  exchange, plus starting the program).
Then, in a lab of its own where the two other candidates drop every packet
(silent addresses: each probe of them lasts the whole 3-second connect limit),
`--silent-rounds` scans of each helper, with the reply's body.
The medians of all rounds are printed. With `--previous DIR` a second helper,
built in DIR, is measured in the same rounds and its figures printed beside.
Everything runs in the lab's namespaces; nothing reaches this machine's network.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

import labkit as lab
from labkit import Dropbear, Lab, Page, Refuse

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = lab.LAB_ORIGIN
ROUTER = lab.GATEWAY_IP
# The scan's other candidates: up, nothing listening, so each probe ends at once.
OTHERS = ("192.168.98.1", "192.168.99.1")
PASSWORD = "bench-router-pass"
# The helper's three remote commands, byte for byte.
COMMANDS = [
    "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
    "'http://192.168.1.2:3000/install/ax3000t-bootstrap.sh'",
    "sh /tmp/lumora-ax3000t-bootstrap.sh",
    "sh /usr/libexec/lumora-controller/render-config.sh /tmp/lumora-install-helper-status.json"
    " && cat /tmp/lumora-install-helper-status.json",
]
SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
# The stage events that end each step, and the step's name.
STEPS = [
    ("router found", "probe"),
    ("ssh authenticated", "login"),
    ("bootstrap downloaded", "command 1 (download)"),
    ("packages installed", "command 2 (bootstrap)"),
    ("controller running", "command 3 (verify)"),
]


# ---- run inside the desktop namespace ------------------------------------------------------


def drive_install(helper_url):
    """Health, install and the event stream, as a page does; prints the seconds
    from the install request to the "completed" event and each stage event's
    arrival."""
    page = Page(helper_url, ORIGIN)
    token = page.token()
    start = time.monotonic()
    session_id, _ = page.start_install({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": False}, token)
    marks = {}  # arrival of each stage event, seconds since the request

    def mark(event):
        if event["state"] != "running":
            marks.setdefault(event["stage"], time.monotonic() - start)

    events = page.follow(session_id, token, on_event=mark, timeout=120).events
    last = events[-1] if events else None
    print(json.dumps({"seconds": time.monotonic() - start, "last": last, "marks": marks}))


def drive_scan(helper_url):
    """One POST /scan, then ssh-keyscan of each candidate address; prints both."""
    page = Page(helper_url, ORIGIN)
    token = page.token()
    start = time.monotonic()
    body = page.scan(token)["body"]
    reply = json.loads(body)
    scan = time.monotonic() - start
    banners, keyscans = {}, {}
    for candidate in reply["candidates"]:
        ip = candidate["ip"]
        start = time.monotonic()
        try:
            with socket.create_connection((ip, 22), timeout=3) as s:
                s.recv(256)  # the server's identification line
        except OSError:
            pass
        banners[ip] = time.monotonic() - start
        start = time.monotonic()
        subprocess.run(["ssh-keyscan", "-T", "3", "-t", "ecdsa", ip], capture_output=True)
        keyscans[ip] = time.monotonic() - start
    print(json.dumps({"scan": scan, "banners": banners, "keyscans": keyscans}))


def drive_scan_only(helper_url):
    """One POST /scan; prints its time and reply body."""
    page = Page(helper_url, ORIGIN)
    token = page.token()
    start = time.monotonic()
    reply = page.scan(token)
    status, body = reply["status"], reply["body"]
    print(json.dumps({"scan": time.monotonic() - start, "status": status, "body": body}))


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


def driver(the_lab, *args):
    run = the_lab.run_in_desktop([sys.executable, os.path.abspath(__file__)] + list(args))
    if run.returncode != 0:
        sys.exit("%s failed: %s" % (args[0], run.stderr))
    return json.loads(run.stdout)


def measure_helper(the_lab, helper, into):
    install = driver(the_lab, "drive-install", helper.url)
    if install["last"] is None or install["last"]["stage"] != "completed":
        sys.exit("the install did not complete: %r" % (install["last"],))
    into.setdefault("install", []).append(install["seconds"])
    previous = 0.0
    for stage, name in STEPS:
        at = install["marks"][stage]
        into.setdefault(name, []).append(at - previous)
        previous = at
    scan = driver(the_lab, "drive-scan", helper.url)
    into.setdefault("scan", []).append(scan["scan"])
    into.setdefault("banners", []).append(sum(scan["banners"].values()))
    into.setdefault("keyscans", []).append(sum(scan["keyscans"].values()))


def median(values):
    return statistics.median(values) if values else float("nan")


def helper_binary(build):
    return os.path.join(build, "apps", "install-helper", "lumora-install-helper")


def main():
    commands = {
        "drive-install": drive_install,
        "drive-scan": drive_scan,
        "drive-scan-only": drive_scan_only,
        "drive-openssh": drive_openssh,
    }
    if len(sys.argv) > 2 and sys.argv[1] in commands:
        return commands[sys.argv[1]](sys.argv[2])

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="build folder of the helper to measure")
    parser.add_argument("--previous", help="build folder of an earlier helper, measured beside it")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--silent-rounds", type=int, default=3, help="scans with two silent candidates, per helper")
    args = parser.parse_args()
    lab.exit_if_unavailable()
    builds = [("this", helper_binary(args.build))]
    if args.previous:
        builds.append(("previous", helper_binary(args.previous)))
    for _, binary in builds:
        if not os.access(binary, os.X_OK):
            sys.exit("no helper binary at " + binary)

    hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}
    hosts.update({ip: Refuse() for ip in OTHERS})
    figures = {name: {} for name, _ in builds}
    openssh = {"separate": [], "shared": []}
    with Lab(hosts=hosts) as the_lab:
        lab.TestPanel(the_lab).serve_bootstrap()
        helpers = {}
        for i, (name, binary) in enumerate(builds):
            helpers[name] = the_lab.start_helper(
                binary, addr="127.0.0.1:%d" % (38471 + i), env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN}
            )
        control_dir = os.path.join(the_lab.workdir, "ssh-control")
        os.makedirs(control_dir)

        def run_openssh():
            result = driver(the_lab, "drive-openssh", control_dir)
            openssh["separate"].append(result["separate"])
            openssh["shared"].append(result["shared"])

        # One warm-up install per helper (its first-use pin), then the rounds.
        for name in helpers:
            measure_helper(the_lab, helpers[name], {})
        for r in range(args.rounds):
            order = [lambda n=n: measure_helper(the_lab, helpers[n], figures[n]) for n in helpers] + [run_openssh]
            if r % 2:
                order.reverse()
            for step in order:
                step()
            print("  round %d of %d done" % (r + 1, args.rounds), file=sys.stderr, flush=True)

    silent = measure_silent_scans(builds, args.silent_rounds)

    names = [name for name, _ in builds]
    print("medians of %d rounds (seconds)        %s" % (args.rounds, "".join("%12s" % n for n in names)))

    def line(label, key):
        print("%-38s%s" % (label, "".join("%12.3f" % median(figures[n].get(key, [])) for n in names)))

    line("helper install (probe, login, 3 cmds)", "install")
    for _, step in STEPS:
        line("  " + step, step)
    separate, shared = median(openssh["separate"]), median(openssh["shared"])
    print("%-38s%12.3f" % ("OpenSSH, one ssh run per command", separate))
    print("%-38s%12.3f" % ("OpenSSH, one connection", shared))
    print("%-38s%s" % ("install / OpenSSH per command", "".join("%12.2f" % (median(figures[n]["install"]) / separate) for n in names)))
    print("%-38s%s" % ("install / OpenSSH one connection", "".join("%12.2f" % (median(figures[n]["install"]) / shared) for n in names)))
    line("helper scan (%d candidates)" % (1 + len(OTHERS)), "scan")
    line("raw probes (TCP + SSH banner), sum", "banners")
    line("raw probes (ssh-keyscan runs), sum", "keyscans")
    print("%-38s%s" % ("scan - sum of banner probes", "".join(
        "%12.3f" % (median(figures[n]["scan"]) - median(figures[n]["banners"])) for n in names)))
    if args.silent_rounds > 0:
        print("%-38s%s" % ("scan, 2 silent candidates (%d rounds)" % args.silent_rounds,
                           "".join("%12.3f" % median(silent[n]["times"]) for n in names)))
        bodies = {n: silent[n]["bodies"] for n in names}
        same = len({b for n in names for b in bodies[n]}) == 1
        print("%-38s%12s" % ("  replies byte for byte the same", "yes" if same else "NO"))
        if not same:
            for n in names:
                print("  %s: %s" % (n, bodies[n][0]))


def measure_silent_scans(builds, rounds):
    """Scans with the router and two candidates that drop every packet."""
    silent = {name: {"times": [], "bodies": []} for name, _ in builds}
    if rounds <= 0:
        return silent
    with Lab(hosts={ROUTER: Dropbear(password=PASSWORD)}) as the_lab:
        helpers = {
            name: the_lab.start_helper(binary, addr="127.0.0.1:%d" % (38481 + i), env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN})
            for i, (name, binary) in enumerate(builds)
        }
        for r in range(rounds):
            names = list(helpers) if r % 2 == 0 else list(reversed(list(helpers)))
            for name in names:
                scan = driver(the_lab, "drive-scan-only", helpers[name].url)
                silent[name]["times"].append(scan["scan"])
                silent[name]["bodies"].append(scan["body"])
    return silent


if __name__ == "__main__":
    main()
