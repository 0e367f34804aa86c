#!/usr/bin/env python3
"""`/health` while the keyring does not answer. A benchmark and fault script:
it prints figures and judges no speed.

    sudo python3 bench/keyring_stall.py --helper BINARY [--previous OLD_BINARY] [--calls 100]

In the lab (a dropbear router, the panel origin, a private session bus with
gnome-keyring), for each helper: the keyring daemon is stopped (SIGSTOP), an install with a
typed password and "save the profile" starts, and 1.5 s later (its login done,
its save waiting on the keyring) `--calls` pages call `/health` at the same
moment. Printed: how many got 200, 503 or nothing, and the latency of the
answers (median and max). Then the daemon goes on (SIGCONT)
and the install runs to its end. Everything runs in the lab's namespaces.
"""

import argparse
import json
import os
import signal
import statistics
import sys
import threading
import time
import urllib.request

import labkit as lab
from labkit import Dropbear, Lab, Page

ROUTER = "192.168.1.1"
PASSWORD = "lab-router-pass"
ORIGIN = lab.LAB_ORIGIN


def burst(url, calls):
    """Inside the desktop namespace: `calls` /health calls at once; prints
    [status or 0, seconds] for each as JSON."""
    results = [None] * calls
    start = threading.Barrier(calls)

    def one(i):
        start.wait()
        t0 = time.monotonic()
        try:
            req = urllib.request.Request(url + "/health", headers={"Origin": ORIGIN})
            with urllib.request.urlopen(req, timeout=60) as r:
                r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError:
            status = 0
        results[i] = [status, time.monotonic() - t0]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(results))


def keyring_daemon(env):
    """The PID of the lab's gnome-keyring-daemon: the process whose HOME is
    the keyring's own home."""
    home = ("HOME=" + env["HOME"]).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid, "rb") as f:
                if not f.read().startswith(b"gnome-keyring"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if home in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise RuntimeError("no keyring daemon found")


def measure(the_lab, binary, port, calls, keyring_env, daemon):
    helper = the_lab.start_helper(binary, addr="127.0.0.1:%d" % port,
                                  env=dict(keyring_env, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN))
    page = Page.in_lab(the_lab, helper)
    os.kill(daemon, signal.SIGSTOP)
    try:
        session, token = page.start_install({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True})
        # The login takes a fraction of a second in the lab; the save that
        # waits on the keyring follows it. (A stream is not waited for here:
        # in some builds it too waits for the store.)
        time.sleep(1.5)
        proc = the_lab.run_in_desktop([sys.executable, os.path.abspath(__file__), "--burst", helper.url, str(calls)],
                                      timeout=120)
        results = json.loads(proc.stdout)
    finally:
        os.kill(daemon, signal.SIGCONT)
    events = page.follow(session, token).events
    last = events[-1]
    unsaved = any("secure storage" in e.get("copyableLogChunk", "") for e in events)
    helper.stop()
    answered = [t for s, t in results if s == 200]
    return {
        "unsaved": unsaved,
        "200": len(answered),
        "503": sum(1 for s, _ in results if s == 503),
        "none": sum(1 for s, _ in results if s == 0),
        "p50": statistics.median(answered) if answered else None,
        "max": max(answered) if answered else None,
        "end": (last.get("code") or last["stage"]) + (", profile not saved (keyring)" if unsaved else ""),
    }


def seconds(v):
    return "-" if v is None else ("%.3f s" % v if v >= 0.1 else "%.1f ms" % (v * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--burst", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--helper")
    parser.add_argument("--previous")
    parser.add_argument("--calls", type=int, default=100)
    args = parser.parse_args()
    if args.burst:
        return burst(args.burst[0], int(args.burst[1]))
    if not args.helper:
        parser.error("--helper is required")
    lab.exit_if_unavailable()
    builds = ([("previous", args.previous)] if args.previous else []) + [("this", args.helper)]
    hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"))}
    print("%d concurrent /health calls while the keyring is stopped during a profile save" % args.calls)
    print("%-9s %5s %5s %5s %10s %10s  %s" % ("helper", "200", "503", "none", "p50", "max", "install's end"))
    with Lab(hosts=hosts) as the_lab:
        lab.TestPanel(the_lab).serve_bootstrap()
        keyring_env = the_lab.start_keyring()
        daemon = keyring_daemon(keyring_env)
        for i, (name, binary) in enumerate(builds):
            r = measure(the_lab, os.path.abspath(binary), 38471 + i, args.calls, keyring_env, daemon)
            print("%-9s %5d %5d %5d %10s %10s  %s" % (name, r["200"], r["503"], r["none"], seconds(r["p50"]),
                                                      seconds(r["max"]), r["end"]), flush=True)


if __name__ == "__main__":
    main()
