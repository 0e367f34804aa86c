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
   (tests/lab/lab.py), one dropbear router with the test bootstrap of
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

Every live stream is compared with a replay of the session's backlog taken
after its last event: a live stream that lacks an event of the backlog counts
as a lost event. Each install's output is a few lines, far below a queue of 16.

Everything that can make SSH traffic runs inside the lab's namespaces; the lab
and every process started here are removed on the way out, also on failure.
Figures are noisy: the machine's cores are shared with other work.
"""

import argparse
import collections
import http.client
import json
import os
import random
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.join(HERE, "..", "tests", "lab")
sys.path.insert(0, LAB_DIR)

import lab  # noqa: E402
from lab import Dropbear, Lab, Refuse  # noqa: E402

ORIGIN = "http://192.168.1.2:3000"
ROUTER = "192.168.1.1"
REFUSING = "192.168.99.1"  # a candidate that refuses at once; 192.168.98.1 stays silent
PASSWORD = "soak-router-pass-41"
PROFILE = "root@" + ROUTER
STATUS = {
    "inventory": {
        "controllerVersion": "0.9.3-lab",
        "packageVersions": {"luci-app-passwall2": "25.1.1-r1"},
        "serviceHealth": {"controller": "running", "passwall": "running", "dnsmasq": "running"},
    }
}
FANOUT_ORIGIN = "http://localhost:3000"
# Dropbear takes at most this many unauthenticated connections from one address
# (MAX_UNAUTH_PER_IP) and closes the others at once.
ROUTER_PREAUTH_LIMIT = 5
# A run holds up to two of them (its probe, then its login) until its login's outcome.
PREAUTH_GATE = 2
# A soak install that takes longer than this is printed with where it waited.
SLOW_INSTALL = 15.0
# The soak's last seconds run every kind of traffic but new installs.
QUIET_SECONDS = 30


class BenchFailure(Exception):
    """The helper died, or a stream missed an event it should have had."""


# ---- /proc figures ----------------------------------------------------------------------


def proc_figures(pid):
    """VmRSS in kB, threads and open descriptors of a live process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid, encoding="ascii", errors="replace") as f:
        for line in f:
            if line.startswith("State:") and line.split()[1] in ("Z", "X"):
                raise ProcessLookupError("process %d has exited" % pid)
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss_kb": rss, "threads": threads, "fds": len(os.listdir("/proc/%d/fd" % pid))}


def fmt_figures(f):
    return "RSS %7.1f MB  threads %5d  fds %5d" % (f["rss_kb"] / 1024.0, f["threads"], f["fds"])


def spread(values):
    if not values:
        return "n/a"
    return "min %s  median %s  max %s" % (_num(min(values)), _num(statistics.median(values)), _num(max(values)))


def _num(v):
    if isinstance(v, float) and not v.is_integer():
        return "%.2f" % v
    return str(int(v)) if isinstance(v, float) else str(v)


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return soft
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))  # root may raise the hard limit
        except (ValueError, OSError):
            raise SystemExit("RLIMIT_NOFILE hard limit %d is below the %d descriptors needed" % (hard, needed))
        return needed
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return needed


# ---- the page's side over HTTP (also run inside the lab's desktop namespace) ---------------------


def _conn(base, timeout=120):
    parts = urllib.parse.urlsplit(base)
    return http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)


def call(base, method, path, headers=None, body=None, timeout=120):
    conn = _conn(base, timeout)
    try:
        conn.request(method, path, body=body, headers=dict({"Origin": ORIGIN}, **(headers or {})))
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


_issued = {"tokens": 0}
_issued_lock = threading.Lock()


def page_token(base, origin=ORIGIN):
    status, body = call(base, "GET", "/health", headers={"Origin": origin})
    if status != 200:
        raise RuntimeError("GET /health gave %d" % status)
    with _issued_lock:
        _issued["tokens"] += 1
    return json.loads(body)["sessionToken"]


def start_install(base, token, request):
    status, body = call(
        base,
        "POST",
        "/install",
        headers={"X-Lumora-Install-Session": token, "Content-Type": "application/json"},
        body=json.dumps(request),
    )
    if status != 202:
        raise RuntimeError("POST /install gave %d: %r" % (status, body[:200]))
    return json.loads(body)["sessionId"]


def is_last(event):
    return event.get("state") == "failure" or event.get("stage") == "completed"


def follow(base, session_id, token, stop_after=None, timeout=180, on_event=None):
    """Reads a session's stream until its run's last event (or `stop_after`
    events, then hangs up). Gives (http status, events, ended_early)."""
    conn = _conn(base, timeout)
    try:
        conn.request("GET", "/events/%s?token=%s" % (session_id, token), headers={"Origin": ORIGIN})
        resp = conn.getresponse()
        if resp.status != 200:
            resp.read()
            return resp.status, [], False
        events = []
        while True:
            line = resp.readline()
            if not line:
                return 200, events, True  # the stream ended before the run's last event
            if not line.startswith(b"data: "):
                continue
            events.append(json.loads(line[6:]))
            if on_event:
                on_event(events[-1])
            if is_last(events[-1]) or (stop_after is not None and len(events) >= stop_after):
                return 200, events, False
    finally:
        conn.close()


# What the helper keeps by design, in bytes of heap (64-bit libstdc++ and glibc
# malloc): a session with its backlog for the life of the process, and a
# per-tab token for its 30 minutes.
EVENT_INLINE = 6 * 32 + 24  # six strings and the checklist vector
CHECKLIST_ROW_INLINE = 4 * 32
SESSION_FIXED = 640  # the session object, its store entry, id and token copies
TOKEN_BYTES = 128  # a token store entry with its key


def _chunk(n):
    return max(32, (n + 8 + 15) // 16 * 16)


def _string_heap(text):
    n = len((text or "").encode())
    return _chunk(n + 1) if n > 15 else 0


def session_bytes(backlog, touched_only=False):
    """Estimated heap that one finished session holds: with the backlog's
    reserved room counted whole, or only the part that its events fill
    (untouched pages of the room need not be resident)."""
    capacity = 64  # the backlog's initial room
    while capacity < len(backlog):
        capacity *= 2
    total = SESSION_FIXED + _chunk((len(backlog) if touched_only else capacity) * EVENT_INLINE)
    for e in backlog:
        for key in ("stage", "state", "message", "timestamp", "copyableLogChunk", "code"):
            total += _string_heap(e.get(key))
        rows = e.get("checklistDelta") or []
        if rows:
            total += _chunk(len(rows) * CHECKLIST_ROW_INLINE)
            for r in rows:
                total += sum(_string_heap(r.get(k)) for k in ("id", "label", "status", "details"))
    return total


def lost_events(live, replay):
    """Events of the backlog replay that the live stream did not deliver, or an
    order that differs: the live stream must equal the backlog."""
    if live == replay:
        return None
    missing = [e for e in replay if e not in live]
    return "live stream had %d events, backlog %d; %d missing, first missing %r" % (
        len(live),
        len(replay),
        len(missing),
        missing[0] if missing else None,
    )


def outcome(events):
    if not events:
        return "no events"
    last = events[-1]
    if last.get("stage") == "completed":
        return "completed"
    return last.get("code") or ("%s/%s" % (last.get("stage"), last.get("state")))


# ---- part 1: 1,000 streams on one in-process session ------------------------------------------------


class _streamReader:
    """Incremental HTTP/1.1 reply parser for one chunked event stream."""

    def __init__(self):
        self.buf = b""
        self.head_done = False
        self.status = 0
        self.body = b""
        self.ticks = []
        self.events = 0
        self.completed = False
        self.closed = False
        self.chunk_left = None  # bytes of the current chunk still to read (with its CRLF)

    def feed(self, data):
        self.buf += data
        if not self.head_done:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1")
            self.buf = self.buf[end + 4 :]
            self.head_done = True
            self.status = int(head.split(" ", 2)[1])
            if "transfer-encoding: chunked" not in head.lower():
                raise BenchFailure("event stream reply is not chunked: %r" % head)
        while True:
            if self.chunk_left is None:
                eol = self.buf.find(b"\r\n")
                if eol < 0:
                    return
                size = int(self.buf[:eol].split(b";")[0], 16)
                self.buf = self.buf[eol + 2 :]
                self.chunk_left = size + 2
                if size == 0:
                    self.closed = True
                    return
            if len(self.buf) < self.chunk_left:
                return
            self.body += self.buf[: self.chunk_left - 2]
            self.buf = self.buf[self.chunk_left :]
            self.chunk_left = None
            self._events()

    def _events(self):
        while True:
            end = self.body.find(b"\n\n")
            if end < 0:
                return
            frame, self.body = self.body[:end], self.body[end + 2 :]
            if not frame.startswith(b"data: "):
                raise BenchFailure("unexpected stream frame %r" % frame[:80])
            event = json.loads(frame[6:])
            self.events += 1
            chunk = event.get("copyableLogChunk", "")
            if chunk.startswith("tick "):
                self.ticks.append(int(chunk[5:]))
            if event.get("stage") == "completed":
                self.completed = True


def part_streams(args):
    print("== 1. %d event streams on one session, %g events/s for %g s" % (args.streams, args.rate, args.stream_seconds))
    print("   server: bench/stream_fanout_server, the helper's HTTP server and session store in process")
    print("   with a stand-in installer that emits at a steady rate (no SSH), on loopback")
    binary = os.path.join(args.build, "bench", "stream_fanout_server")
    if not os.access(binary, os.X_OK):
        raise SystemExit("no %s: build the bench targets first" % binary)
    limit = raise_fd_limit(3 * args.streams + 1024)
    events = int(round(args.rate * args.stream_seconds))
    proc = subprocess.Popen(
        [binary, "--streams", str(args.streams), "--rate", str(args.rate), "--events", str(events), "--wait-seconds", "90"],
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        start_new_session=True,
    )
    socks = []
    sel = selectors.DefaultSelector()
    try:
        port = int(proc.stdout.readline().strip().split("=")[1])
        pid = int(proc.stdout.readline().strip().split("=")[1])
        base = "http://127.0.0.1:%d" % port
        idle = proc_figures(pid)
        token = page_token(base, FANOUT_ORIGIN)
        status, body = call(
            base,
            "POST",
            "/install",
            headers={"Origin": FANOUT_ORIGIN, "X-Lumora-Install-Session": token, "Content-Type": "application/json"},
            body=json.dumps({"targetIp": "stand-in"}),
        )
        if status != 202:
            raise BenchFailure("POST /install gave %d" % status)
        session_id = json.loads(body)["sessionId"]
        request = (
            "GET /events/%s?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n" % (session_id, token, FANOUT_ORIGIN)
        ).encode()
        opened = time.monotonic()
        readers = {}
        for _ in range(args.streams):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            s.setblocking(False)
            socks.append(s)
            readers[s.fileno()] = _streamReader()
            sel.register(s, selectors.EVENT_READ)
        print("   fd limit %d; %d connections opened in %.2f s" % (limit, len(socks), time.monotonic() - opened))
        peak = dict(idle)
        first_event = None
        last_data = time.monotonic()
        deadline = time.monotonic() + 90 + args.stream_seconds + 60
        open_streams = len(socks)
        next_sample = 0.0
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise BenchFailure("the stream server exited with %d during the run" % proc.returncode)
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                r = readers[s.fileno()]
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    r.closed = True
                    sel.unregister(s)
                    open_streams -= 1
                    continue
                r.feed(data)
                last_data = time.monotonic()
                if first_event is None and r.events:
                    first_event = time.monotonic()
            if time.monotonic() >= next_sample:
                f = proc_figures(pid)
                for k in peak:
                    peak[k] = max(peak[k], f[k])
                next_sample = time.monotonic() + 0.5
            if all(r.completed or r.closed for r in readers.values()):
                break
            # A stream whose "completed" was dropped (only under overload) would wait forever.
            if first_event is not None and time.monotonic() - last_data > 5 and time.monotonic() > first_event + events / args.rate + 10:
                break
        done = time.monotonic()
        during = proc_figures(pid)
        for k in peak:
            peak[k] = max(peak[k], during[k])
        counts = [r.events for r in readers.values()]
        held = sum(1 for r in readers.values() if r.status == 200 and not r.closed)
        incomplete = [
            (i, len(r.ticks)) for i, r in enumerate(readers.values()) if r.ticks != list(range(events)) or not r.completed
        ]
        for s in socks:
            if _registered(sel, s):
                sel.unregister(s)
            s.close()
        socks = []
        time.sleep(2.0)
        after = proc_figures(pid)
    finally:
        for s in socks:
            s.close()
        sel.close()
        lab.stop_process(proc)

    print("   streams held to the end: %d of %d (status 200, not closed by the server)" % (held, args.streams))
    print("   events per stream (%d ticks + \"completed\"): %s" % (events, spread(counts)))
    if first_event is not None:
        print("   first event to last stream done: %.2f s (emitting takes %.2f s)" % (done - first_event, events / args.rate))
    print("   server idle before:   " + fmt_figures(idle))
    print("   server peak, running: " + fmt_figures(peak) + "   (%+.1f KB RSS per stream)" % ((peak["rss_kb"] - idle["rss_kb"]) / float(args.streams)))
    print("   server 2 s after the streams closed: " + fmt_figures(after))
    if incomplete:
        raise BenchFailure(
            "%d streams missed events (first: stream %d got %d of %d ticks)"
            % (len(incomplete), incomplete[0][0], incomplete[0][1], events)
        )


def _registered(sel, s):
    try:
        sel.get_key(s)
        return True
    except KeyError:
        return False


# ---- the lab (parts 2 and 3) --------------------------------------------------------------------


def prepare_panel(the_lab):
    lab.publish_test_panel(the_lab, {"PANEL_ORIGIN": ORIGIN, "STATUS_JSON": json.dumps(STATUS), "BOOTSTRAP_EXIT": "0"})


def helper_pid(helper, binary):
    """`ip netns exec` replaces itself with the helper, so the PID is the helper's."""
    pid = helper.proc.pid
    exe = os.path.realpath("/proc/%d/exe" % pid)
    if os.path.basename(exe) != os.path.basename(binary):
        raise RuntimeError("PID %d runs %s, not the helper" % (pid, exe))
    return pid


def run_driver(the_lab, argv, on_line=None):
    """Runs this script's driver inside the desktop namespace; gives its last
    JSON line. `on_line` sees every JSON line as it comes."""
    env = dict(os.environ, LUMORA_LAB_NETNS=the_lab.netns_id(the_lab.desktop))
    proc = subprocess.Popen(
        ["ip", "netns", "exec", the_lab.desktop, sys.executable, os.path.abspath(__file__)] + argv,
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        env=env,
        start_new_session=True,
    )
    last = None
    try:
        for line in proc.stdout:
            line = line.strip()
            if not line:
                continue
            last = json.loads(line)
            if on_line:
                on_line(last)
        proc.wait()
    finally:
        lab.stop_process(proc)
        proc.stdout.close()
    if proc.returncode != 0 or last is None:
        raise RuntimeError("driver %s failed with %s" % (argv[0], proc.returncode))
    return last


class sampler:
    """Samples a process's /proc figures on a thread; notes when it dies."""

    def __init__(self, pid, every=0.5, on_sample=None):
        self.pid = pid
        self.every = every
        self.on_sample = on_sample
        self.peak = None
        self.died = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False

    def _run(self):
        while not self._stop.is_set():
            try:
                f = proc_figures(self.pid)
            except (FileNotFoundError, ProcessLookupError):
                self.died = True
                return
            self.peak = f if self.peak is None else {k: max(self.peak[k], f[k]) for k in f}
            if self.on_sample:
                self.on_sample(f)
            self._stop.wait(self.every)


def check_alive(helper, what):
    if helper.proc.poll() is not None:
        raise BenchFailure(
            "the helper exited with %s during %s; its output:\n%s" % (helper.proc.returncode, what, helper.output()[-3000:])
        )


# ---- part 2: 20 installs at once ------------------------------------------------------------


def drive_installs(base, count, gate):
    """In the desktop namespace: `count` pages start an install at the same
    moment and follow their streams; then each session is replayed. With
    `gate` > 0, at most `gate` runs are before their login's outcome at any
    time: a page waits for a slot before POST /install and frees it at the
    "ssh authenticated" event (or the run's last event)."""
    tokens = [page_token(base) for _ in range(count)]
    barrier = threading.Barrier(count + 1)
    results = [None] * count
    slots = threading.Semaphore(gate) if gate > 0 else None

    def page(i):
        barrier.wait()
        start = time.monotonic()
        held = [False]

        def free(event):
            if held[0] and (event.get("stage") == "ssh authenticated" and event.get("state") != "running" or is_last(event)):
                held[0] = False
                slots.release()

        try:
            if slots:
                slots.acquire()
                held[0] = True
            posted = time.monotonic()
            sid = start_install(base, tokens[i], {"targetIp": ROUTER, "password": PASSWORD})
            status, events, early = follow(base, sid, tokens[i], on_event=free if slots else None)
            results[i] = {
                "sid": sid,
                "seconds": time.monotonic() - posted,
                "waited": posted - start,
                "end": time.monotonic(),
                "status": status,
                "events": events,
                "early": early,
            }
        except Exception as e:  # noqa: BLE001 - reported as a figure
            results[i] = {"error": repr(e), "end": time.monotonic()}
        finally:
            if held[0]:
                slots.release()

    threads = [threading.Thread(target=page, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    barrier.wait()
    began = time.monotonic()
    for t in threads:
        t.join()
    wall = max(r["end"] for r in results) - began
    report = {"wall": wall, "installs": []}
    for i, r in enumerate(results):
        if "error" in r:
            report["installs"].append({"error": r["error"]})
            continue
        item = {"seconds": r["seconds"], "waited": r["waited"], "outcome": outcome(r["events"]), "events": len(r["events"])}
        if item["outcome"] != "completed":
            item["tail"] = [_brief(e) for e in r["events"][-3:]]
        if r["status"] != 200:
            item["error"] = "stream status %d" % r["status"]
        elif r["early"]:
            item["error"] = "stream ended before the run's last event"
        else:
            _, replay, _ = follow(base, r["sid"], tokens[i])
            lost = lost_events(r["events"], replay)
            if lost:
                item["lost"] = lost
        report["installs"].append(item)
    print(json.dumps(report), flush=True)


def part_installs(args, the_lab, binary, pinned):
    print("== 2. %d installs at once against the lab router (real helper, dropbear, test bootstrap, key pinned)" % args.installs)
    rounds = [
        ("all at once", 0),
        ("at once, at most %d before their login's outcome (two dials each, within the router's limit)" % PREAUTH_GATE,
         PREAUTH_GATE),
    ]
    problems = []
    for name, gate in rounds:
        helper = the_lab.start_helper(
            binary, env={"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN}, state={ROUTER: pinned}, addr="127.0.0.1:38471"
        )
        pid = helper_pid(helper, binary)
        before = proc_figures(pid)
        log_before = the_lab.log(ROUTER).count("Child connection from")
        with sampler(pid) as s:
            report = run_driver(the_lab, ["drive-installs", helper.url, str(args.installs), str(gate)])
        check_alive(helper, "the concurrent installs")
        reached = the_lab.log(ROUTER).count("Child connection from") - log_before
        items = report["installs"]
        outcomes = collections.Counter(i.get("outcome", "error") for i in items)
        done = [i["seconds"] for i in items if i.get("outcome") == "completed"]
        print("   -- %d installs %s" % (args.installs, name))
        print("   completed: %d of %d   outcomes: %s" % (len(done), len(items), dict(sorted(outcomes.items()))))
        print("   SSH connections the router took up: %d (each install dials twice: probe and login)" % reached)
        print("   wall time, first POST /install to the last run's last event: %.2f s" % report["wall"])
        print("   per install, POST /install to its last event (s): %s" % spread([i["seconds"] for i in items if "seconds" in i]))
        if done and len(done) != len(items):
            print("   completed installs only (s): %s" % spread(done))
        if gate:
            print("   waited for a slot before POST /install (s): %s" % spread([i["waited"] for i in items if "waited" in i]))
        print("   helper before: " + fmt_figures(before))
        if s.peak:
            print("   helper peak:   " + fmt_figures(s.peak))
        helper.stop()
        if gate:
            for i in items:
                if "tail" in i:
                    print("   not completed: %s; last events: %s" % (i["outcome"], " | ".join(i["tail"])))
        for i in items:
            if "error" in i or "lost" in i:
                problems.append(i)
                print("   PROBLEM: %s" % (i.get("error") or i.get("lost")))
        if gate == 0 and len(done) < len(items):
            print("   the router closes SSH connections beyond %d unauthenticated ones from one address before its"
                  " banner (dropbear's per-address limit, which routers ship with too); the helper then reports"
                  " router_not_found (probe cut) or auth_failed (login cut)" % ROUTER_PREAUTH_LIMIT)
    if any("lost" in i or i.get("error", "").startswith("stream") for i in problems):
        raise BenchFailure("a stream of the concurrent installs missed events or ended early")
    if problems:
        raise BenchFailure("an install request failed: %s" % problems[0]["error"])


# ---- part 3: the soak --------------------------------------------------------------------------


def drive_soak(base, seconds, quiet):
    """In the desktop namespace: the soak's traffic for `seconds`; new
    installs stop `quiet` seconds before the end. Prints one JSON line per
    finished install session, one when the installs have stopped, and a
    summary at the end."""
    stop_at = time.monotonic() + seconds
    installs_until = stop_at - quiet
    t0 = time.monotonic()
    lock = threading.Lock()
    counts = collections.Counter()
    problems = []
    finished = []  # (session id, token, replayed backlog)
    profile_saved = threading.Event()

    def note(name, n=1):
        with lock:
            counts[name] += n

    def problem(text):
        with lock:
            problems.append(text)

    def running():
        return time.monotonic() < stop_at

    def health_loop():
        while running():
            token = page_token(base)
            if len(token) != 36:
                problem("odd token %r" % token)
            note("health")
            time.sleep(0.15)

    def scan_loop():
        token = page_token(base)
        while running():
            status, body = call(base, "POST", "/scan", headers={"X-Lumora-Install-Session": token}, body=b"")
            if status != 200:
                problem("scan gave %d" % status)
            else:
                reply = json.loads(body)
                if reply.get("recommendedTargetIp") != ROUTER:
                    problem("scan recommended %r" % reply.get("recommendedTargetIp"))
            note("scan")

    def install_loop(worker):
        n = 0
        while time.monotonic() < installs_until:
            n += 1
            kind = n % 10
            request = {"targetIp": ROUTER, "password": PASSWORD}
            if kind == 3:
                request = {"targetIp": ROUTER, "password": "wrong-" + PASSWORD}
            elif kind == 6:
                request = {"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True}
            elif kind in (1, 8) and profile_saved.is_set():
                request = {"targetIp": ROUTER, "credentialProfileId": PROFILE}
            token = page_token(base)
            sid = start_install(base, token, request)
            note("install")
            leaver = None
            if n % 3 == worker % 3:
                # A second page that leaves after three events, while the run goes on.
                def leave():
                    follow(base, sid, token, stop_after=3)
                    note("streams left early")

                leaver = threading.Thread(target=leave)
                leaver.start()
            arrivals = []
            began = time.monotonic()
            status, live, early = follow(base, sid, token, on_event=lambda e: arrivals.append(time.monotonic()))
            took = time.monotonic() - began
            note("streams followed")
            if leaver:
                leaver.join()
            if status != 200 or early:
                problem("install stream: status %d, ended early %s" % (status, early))
                continue
            _, replay, _ = follow(base, sid, token)
            note("replays")
            lost = lost_events(live, replay)
            if lost:
                problem("LOST " + lost)
            result = outcome(live)
            note("outcome " + result)
            if request.get("saveProfile") and result == "completed":
                profile_saved.set()
            expected = "auth_failed" if kind == 3 else "completed"
            if result != expected:
                note("unexpected outcomes")
                print(json.dumps({"unexpected": result, "expected": expected,
                                  "tail": [_brief(e) for e in live[-3:]]}, ensure_ascii=False), flush=True)
            size = session_bytes(replay)
            touched = session_bytes(replay, touched_only=True)
            with lock:
                finished.append((sid, token, replay))
            gaps = [b - a for a, b in zip([began] + arrivals, arrivals)]
            slowest = max(range(len(gaps)), key=gaps.__getitem__) if gaps else 0
            line = {"t": time.monotonic() - t0, "session": sid, "events": len(replay), "bytes": size, "seconds": took,
                    "outcome": result, "tokens": _issued["tokens"], "touched": touched}
            if took > SLOW_INSTALL:
                line["slow"] = {"gap": gaps[slowest], "before": live[slowest], "after": live[slowest - 1] if slowest else None}
            print(json.dumps(line, ensure_ascii=False), flush=True)

    def replay_loop():
        n = 0
        while running():
            with lock:
                pick = random.choice(finished) if finished else None
            if pick is None:
                time.sleep(0.2)
                continue
            sid, token, backlog = pick
            n += 1
            if n % 5 == 0:
                status, _, _ = follow(base, sid, "f" * 36)
                note("refused streams")
                if status != 401:
                    problem("a stream with a foreign token gave %d" % status)
                continue
            if n % 7 == 0:
                follow(base, sid, token, stop_after=1)
                note("streams left early")
                continue
            status, events, early = follow(base, sid, token)
            note("replays")
            if status != 200 or early or events != backlog:
                problem("replay of %s differs from its first replay" % sid)
            time.sleep(0.1)

    def holder():
        # A tab that keeps its stream open for the whole soak.
        token = page_token(base)
        sid = start_install(base, token, {"targetIp": ROUTER, "password": PASSWORD})
        note("install")
        conn = _conn(base, seconds + 120)
        conn.request("GET", "/events/%s?token=%s" % (sid, token), headers={"Origin": ORIGIN})
        resp = conn.getresponse()
        n = 0
        while True:
            line = resp.readline()
            if line.startswith(b"data: "):
                n += 1
                if is_last(json.loads(line[6:])):
                    break
            if not line:
                problem("the held stream ended")
                break
        while running():
            time.sleep(0.5)
        conn.close()
        note("held streams")

    installers = [threading.Thread(target=install_loop, args=(w,)) for w in range(2)]
    threads = [threading.Thread(target=holder)]
    threads += [threading.Thread(target=health_loop), threading.Thread(target=scan_loop)]
    threads += installers + [threading.Thread(target=replay_loop)]

    def guarded(t):
        target = t._target  # noqa: SLF001

        def run(*a):
            try:
                target(*a)
            except Exception as e:  # noqa: BLE001 - reported
                problem("%s: %r" % (target.__name__, e))

        t._target = run  # noqa: SLF001

    for t in threads:
        guarded(t)
        t.start()
    for t in installers:
        t.join()
    print(json.dumps({"quiet": time.monotonic() - t0, "tokens": _issued["tokens"]}), flush=True)
    for t in threads:
        t.join()
    print(json.dumps({"summary": True, "seconds": time.monotonic() - t0, "counts": counts, "problems": problems,
                      "tokens": _issued["tokens"]}), flush=True)


def part_soak(args, the_lab, binary, pinned):
    print("== 3. soak: health/scan/install/events traffic for %d s (far more than a busy hour's worth), fresh helper with a keyring" % args.soak_seconds)
    keyring = the_lab.start_keyring()
    helper = the_lab.start_helper(
        binary,
        env=dict(keyring, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN),
        state={ROUTER: pinned},
        addr="127.0.0.1:38474",
    )
    pid = helper_pid(helper, binary)
    fresh = proc_figures(pid)
    # Warm-up: one of each kind, so that libraries' lazily made threads and
    # buffers (the keyring's bus connection, the SSH library) exist before the
    # starting figures are taken.
    warm = the_lab.run_in_desktop([sys.executable, os.path.abspath(__file__), "warm-up", helper.url], timeout=120)
    if warm.returncode != 0:
        raise RuntimeError("warm-up failed: " + warm.stderr[-2000:])
    time.sleep(2.0)
    start = proc_figures(pid)
    print("   fresh:           " + fmt_figures(fresh))
    print("   start (idle):    " + fmt_figures(start) + "   after one warm-up install, scan and profile save")

    lock = threading.Lock()
    sessions = {"count": 0, "bytes": 0, "tokens": 0, "touched": 0}
    quiet = {}
    sessions_at_quiet = [0]
    marks = []  # (elapsed, figures, sessions so far, bytes kept by design so far)
    began = time.monotonic()
    next_print = [15.0]

    def on_line(obj):
        if "quiet" in obj:
            f = proc_figures(pid)
            quiet.update(t=obj["quiet"], figures=f, tokens=obj["tokens"])
            with lock:
                sessions_at_quiet[0] = sessions["count"]
            print("   t=%5.0f s        %s   new installs stop here" % (obj["quiet"], fmt_figures(f)), flush=True)
        if "unexpected" in obj:
            print("   note: an install ended %s where %s was expected; last events: %s"
                  % (obj["unexpected"], obj["expected"], " | ".join(obj["tail"])), flush=True)
        if "slow" in obj:
            slow = obj["slow"]
            print("   note: install %s took %.1f s (%s); longest wait %.1f s before %s, after %s"
                  % (obj["session"], obj["seconds"], obj["outcome"], slow["gap"], _brief(slow["before"]), _brief(slow["after"])),
                  flush=True)
        if "session" in obj:
            with lock:
                sessions["count"] += 1
                sessions["bytes"] += obj["bytes"]
                sessions["touched"] += obj["touched"]
                sessions["tokens"] = obj["tokens"]

    def on_sample(f):
        elapsed = time.monotonic() - began
        if elapsed >= next_print[0]:
            next_print[0] += 15.0
            with lock:
                mark = (elapsed, f, sessions["count"], sessions["bytes"] + sessions["tokens"] * TOKEN_BYTES)
            marks.append(mark)
            print("   t=%5.0f s        %s   sessions %4d" % (elapsed, fmt_figures(f), mark[2]), flush=True)

    with sampler(pid, every=0.5, on_sample=on_sample) as s:
        summary = run_driver(the_lab, ["drive-soak", helper.url, str(args.soak_seconds), str(QUIET_SECONDS)], on_line=on_line)
    check_alive(helper, "the soak")
    time.sleep(3.0)
    end = proc_figures(pid)
    check_alive(helper, "the soak")
    print("   end (idle, 3 s after the last request): " + fmt_figures(end) + "   sessions %d" % sessions["count"])
    counts = summary["counts"]
    print("   traffic in %.0f s: %s" % (summary["seconds"], ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("   peak while running: " + fmt_figures(s.peak))

    # The verdict. Sessions stay in memory with their backlogs for the life of
    # the process, and tokens for 30 minutes, by design; their estimated heap
    # is counted apart from the rest of the growth.
    sessions["tokens"] = summary["tokens"]
    n = max(1, sessions["count"])
    per_session = (sessions["touched"] / 1024.0 / n, sessions["bytes"] / 1024.0 / n)
    print(
        "   kept by design: %d sessions with their backlogs (~%.0f-%.0f KB each) and %d tokens (~%.2f KB each)"
        % (sessions["count"], per_session[0], per_session[1], sessions["tokens"], TOKEN_BYTES / 1024.0)
    )
    # Growth per new session over the second half of the installing phase,
    # past the allocator's and the libraries' first growth.
    later = [m for m in marks if quiet and quiet["t"] / 2.0 <= m[0] < quiet["t"]]
    if quiet and later and sessions_at_quiet[0] > later[0][2]:
        m = later[0]
        slope = (quiet["figures"]["rss_kb"] - m[1]["rss_kb"]) / float(sessions_at_quiet[0] - m[2])
        print(
            "   RSS while installing: start -> t=%.0f s %+.1f MB; t=%.0f -> %.0f s %+.1f MB for %d sessions = %.1f KB per session"
            % (quiet["t"], (quiet["figures"]["rss_kb"] - start["rss_kb"]) / 1024.0, m[0], quiet["t"],
               (quiet["figures"]["rss_kb"] - m[1]["rss_kb"]) / 1024.0, sessions_at_quiet[0] - m[2], slope)
        )
    else:
        slope = 0.0
        print("   RSS while installing: too few samples for a per-session figure")
    quiet_kb = end["rss_kb"] - quiet["figures"]["rss_kb"] if quiet else 0
    quiet_tokens_kb = (summary["tokens"] - quiet.get("tokens", 0)) * TOKEN_BYTES / 1024.0
    quiet_excess = quiet_kb - quiet_tokens_kb
    print(
        "   RSS in the last %d s without new installs (health, scans, replays, refused and abandoned streams): %+.2f MB,"
        " tokens kept by design ~%.2f MB" % (QUIET_SECONDS, quiet_kb / 1024.0, quiet_tokens_kb / 1024.0)
    )
    per_session_excess = slope - per_session[1]
    fds_flat = end["fds"] <= start["fds"]
    threads_flat = end["threads"] <= start["threads"]
    rss_flat = quiet_excess <= 1024 and per_session_excess <= 4
    verdict = "levels off" if (fds_flat and threads_flat and rss_flat) else "CLIMBS"
    print(
        "   verdict: %s (idle fds %d -> %d, idle threads %d -> %d; RSS beyond what is kept by design: %+.2f MB in the"
        " quiet phase, %+.1f KB per install against the upper estimate)"
        % (verdict, start["fds"], end["fds"], start["threads"], end["threads"], quiet_excess / 1024.0, per_session_excess)
    )
    problems = summary["problems"]
    for p in problems[:20]:
        print("   PROBLEM: " + p)
    if len(problems) > 20:
        print("   ... %d more problems" % (len(problems) - 20))
    helper.stop()
    if any(p.startswith("LOST") or "ended early" in p or "held stream ended" in p for p in problems):
        raise BenchFailure("a soak stream missed events or ended early")


def _brief(event):
    if not event:
        return "the start"
    text = "%s/%s" % (event.get("stage"), event.get("state"))
    if event.get("copyableLogChunk"):
        text += " %r" % event["copyableLogChunk"][:60]
    if event.get("code"):
        text += " " + event["code"]
    return text


def warm_up(base):
    token = page_token(base)
    status, _ = call(base, "POST", "/scan", headers={"X-Lumora-Install-Session": token}, body=b"")
    if status != 200:
        sys.exit("warm-up scan gave %d" % status)
    sid = start_install(base, token, {"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True})
    status, events, early = follow(base, sid, token)
    if status != 200 or early or outcome(events) != "completed":
        sys.exit("warm-up install: %s" % outcome(events))


# ---- main -------------------------------------------------------------------------------------


def main():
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
            reason = lab.unavailable_reason()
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
