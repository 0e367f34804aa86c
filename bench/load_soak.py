#!/usr/bin/env python3
"""Load and soak figures for the install helper. A benchmark: it prints figures
and judges no speed. It exits non-zero only when the helper (or the in-process
server) dies, or when an event stream misses an event it should have had.

Run, as root, from the repository (about 5 minutes; needs a build with the
helper and bench/stream_fanout_server in it):

    cmake -S . -B build-load && cmake --build build-load -j2
    sudo python3 bench/load_soak.py --build build-load

Options: --only streams|installs|soak (repeatable), --streams N, --rate R,
--stream-seconds S, --installs N, --soak-seconds S.

Three parts:

1. Streams. bench/stream_fanout_server (the helper's HTTP server, gates and
   session store in process, with a stand-in installer and no SSH at all, on
   loopback) serves one session; this script opens 1,000 event streams on it
   from one thread, and the stand-in emits 20 log events a second for 15
   seconds once all of them are subscribed, then "completed". Every stream
   must receive every event in order: the rate is far below what a reader
   takes, so no queue of 16 fills. Prints the streams held, events per stream,
   and the server's RSS, threads and descriptors before, at the peak and after.

2. Installs. The real helper binary in the lab's desktop namespace
   (the labkit package of tests/lab), one dropbear router with the test bootstrap of
   tests/lab/router/ served from the panel origin, the router's key pinned.
   20 pages start an install at the same moment and follow its event stream
   to its last event. Prints how many completed, the wall time and each
   install's time (POST /install to the last event), min/median/max. Dropbear
   (like the routers that ship it) closes connections beyond 5
   unauthenticated ones from one address, so most of 20 truly simultaneous
   runs are cut off by the router; a second round therefore lets the 20
   pages start together but has each wait for one of 2 slots until its
   login's outcome (a run dials twice, probe and login), so that all 20 get
   in and overlap in their command phase.

3. Soak. A fresh helper in the same lab, with a private keyring. More than
   a busy hour of a panel's traffic in 3 minutes: health polls every 0.15 s,
   back-to-back scans (one candidate refuses, one does not answer), two pages
   installing back to back (typed password, saved profile, wrong password,
   profile saving), second streams that leave in the middle of a run,
   replays of finished sessions, refused tokens, and one stream held open
   throughout; the last 30 seconds carry all of that but new installs. The
   helper's VmRSS, threads and open descriptors are printed at the start,
   every 15 seconds and at the end (both ends measured idle), with a one-line
   verdict on whether they level off. Sessions with their backlogs (and
   tokens, for 30 minutes) are kept by design, so RSS grows with every
   install; the verdict compares that growth per session with an estimate
   of what a session holds, and wants no growth beyond the tokens in the
   last 30 seconds. Installs that overlap on the one router share its fixed file
   paths (/tmp/lumora-ax3000t-bootstrap.sh, the status file), so now and then
   one ends bootstrap_failed or verification_failed; such runs are printed as
   notes, not counted as faults of the helper.

The parts live in bench/loadsoak/ (streams.py, installs.py, soak.py, and
common.py for what they share); the lab is the labkit package of tests/lab.

Every live stream is compared with a replay of the session's backlog taken
after its last event: a live stream that lacks an event of the backlog counts
as a lost event. Each install's output is a few lines, far below a queue of 16.

Everything that can make SSH traffic runs inside the lab's namespaces; the lab
and every process started here are removed on the way out, also on failure.
Figures are noisy: the machine's cores are shared with other work.
"""

import argparse
import os
import signal
import sys
import time

import labkit
from labkit import Dropbear, Lab, Refuse
from loadsoak.common import PASSWORD, REFUSING, ROUTER, BenchFailure, prepare_panel
from loadsoak.installs import drive_installs, part_installs
from loadsoak.soak import drive_soak, part_soak, warm_up
from loadsoak.streams import part_streams

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    # The drivers, run by the parts inside the lab's desktop namespace.
    if len(sys.argv) > 1 and sys.argv[1] == "drive-installs":
        return drive_installs(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "drive-soak":
        return drive_soak(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "warm-up":
        return warm_up(sys.argv[2])

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="the CMake build folder")
    parser.add_argument("--only", action="append", choices=("streams", "installs", "soak"))
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=20.0, help="events per second in part 1")
    parser.add_argument("--stream-seconds", type=float, default=15.0)
    parser.add_argument("--installs", type=int, default=20)
    parser.add_argument("--soak-seconds", type=int, default=180)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    parts = args.only or ["streams", "installs", "soak"]
    binary = os.path.join(args.build, "apps", "install-helper", "lumora-install-helper")
    if os.geteuid() != 0:
        raise SystemExit("run as root: the lab makes network namespaces")
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    print("load and soak figures; %d cores shared with other work, so figures are noisy" % os.cpu_count(), flush=True)
    began = time.monotonic()
    try:
        if "streams" in parts:
            part_streams(args)
        if "installs" in parts or "soak" in parts:
            if not os.access(binary, os.X_OK):
                raise SystemExit("no helper binary at " + binary)
            reason = labkit.unavailable_reason()
            if reason:
                raise SystemExit("the lab cannot run here: " + reason)
            hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec")),
                     REFUSING: Refuse()}
            with Lab(hosts=hosts) as the_lab:
                prepare_panel(the_lab)
                pinned = the_lab.fingerprint(ROUTER, "ecdsa")  # the key the helper negotiates
                if "installs" in parts:
                    part_installs(args, the_lab, binary, pinned)
                if "soak" in parts:
                    part_soak(args, the_lab, binary, pinned)
    except BenchFailure as e:
        print("FAILED: %s" % e, flush=True)
        sys.exit(1)
    print("total %.0f s" % (time.monotonic() - began))


if __name__ == "__main__":
    main()
