#!/usr/bin/env python3
"""A chaos run: a burst of hostile local clients against a real helper.

    sudo python3 bench/chaos.py --helper build-asan/apps/install-helper/lumora-install-helper
                                [--trust PATH] [--seconds N] [--clients N] [--seed S]

The helper runs in the desktop namespace of a lab of its own (tests/lab/labkit),
beside dropbear routers: 192.168.1.1, whose install prints a few lines, and
192.168.1.20, whose install prints --backlog-lines lines (a large backlog to
replay). For --seconds seconds, --clients connections at once each pick at
random among:

  health      GET /health, one to three on one keep-alive connection
  scan        POST /scan with a token
  install     POST /install, its event stream followed to the run's last event
  read        an event stream read to its end (or for a few seconds)
  slow        an event stream read slowly through the smallest receive buffer
  idle        an event stream that never reads (smallest receive buffer)
  halfclose   an event stream whose client shuts its sending side at once
  reset       an event stream reset (SO_LINGER 0) as soon as its request is sent
  late-reset  an event stream reset 1-20 ms after its request
  pipeline    two to five requests in one write, replies read back
  cut         a request cut at a random byte, then closed, reset or left waiting

and now and then a burst: 64 streams at once on one session, half reset at
once and half after 2 ms; or 300 streams that never read, with the smallest
receive buffer, on the large backlog. Beside them the trust command runs
`list`, `status` and `forget-host <address>` (a pinned router's or another).

Throughout, a prober in a process of its own (real-time priority where the
machine allows) asks GET /health every 200 ms on a fresh connection; each
answer must come within --health-limit-ms (100), less the time the helper's
loop thread was runnable but had no core (read from its schedstat, so that
the machine's other work is not counted as the helper's delay), and one that
does not come within 5 s, or fails, ends the run at once: the helper's threads,
their system calls and (with gdb) their stacks are printed. The helper runs at nice -10 and
the clients at nice 5, so that neither they nor other work on the machine
counts against the helper's times. At the end the helper's open
TCP connections on its port (its descriptors against /proc/<pid>/net/tcp)
must return to none, the whole stream cap must be open again (the helper runs
with 1,152 descriptors, so the cap is 512 streams: that many streams at once on
an install that waits, on a third router, 192.168.1.21, must all be taken),
and every followed install must have got its last event ("completed" or a
failure). The run fails at once when the helper dies
(its exit status and standard error, where sanitizer reports go, are printed).

Exit 0 with a one-line summary, 1 with the reason, 77 when namespaces cannot
be made here (not root). Everything the run started is stopped by its PID and
the lab's namespaces are removed, also on failure and on SIGINT/SIGTERM.
The --seed is printed; the same seed gives the same choices (not the same
timing). --only KIND (repeatable) runs a part of the mix, e.g. `--only
burst-idle` alone.

CTest runs it as the test `chaos` (label chaos) against its build's helper,
for $LUMORA_CHAOS_SECONDS (default 60), with the /health limit of
$LUMORA_CHAOS_HEALTH_LIMIT_MS (default 100); fuzz/chaos-campaign.sh runs it for
hours in rounds.
"""

import argparse
import asyncio
import collections
import json
import os
import random
import resource
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import labkit
from labkit import Dropbear, Lab, TestPanel

HERE = os.path.dirname(os.path.abspath(__file__))

ROUTER = labkit.GATEWAY_IP
LONG_ROUTER = "192.168.1.20"
HANG_ROUTER = "192.168.1.21"  # its install waits; the stream cap is checked on it
PASSWORD = "chaos-router-pass-7"
ORIGIN = labkit.LAB_ORIGIN
PORT = 38471
TOKEN_HEADER = "X-Lumora-Install-Session"
# The helper's descriptors: its connection cap becomes 1,152 - 128 = 1,024
# and its stream cap half of that.
HELPER_FILES = 1152
STREAM_CAP = 512
HELPER_NICE = -10
DRIVER_NICE = 5
# Marker that the long router's bootstrap reads: how many lines to print.
LINES_MARKER = "/usr/libexec/chaos-lines"
HANG_MARKER = "/usr/libexec/chaos-hang"
KINDS = ("health", "scan", "install", "read", "slow", "idle", "halfclose", "reset", "late-reset",
         "pipeline", "cut")
WEIGHTS = (14, 2, 6, 10, 8, 8, 8, 10, 10, 10, 14)
BURSTS = ("burst-resets", "burst-idle")
TRUST = "trust"  # the trust command beside the clients
BURST_WEIGHTS = {"burst-resets": 6, "burst-idle": 4}


class ChaosFailure(Exception):
    """What the run found."""


# ---- HTTP over raw non-blocking sockets (the driver, inside the namespace) -----------------------


def new_socket(small_buffer=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the kernel's smallest
    s.setblocking(False)
    return s


def reset(s):
    """Closes with a reset: SO_LINGER on with no time."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def request_bytes(method, target, token=None, body=None, close=False):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % PORT, "Origin: " + ORIGIN]
    if token:
        lines.append("%s: %s" % (TOKEN_HEADER, token))
    data = b""
    if body is not None:
        data = json.dumps(body).encode() if isinstance(body, dict) else body
        lines.append("Content-Type: application/json")
    if method == "POST":
        lines.append("Content-Length: %d" % len(data))
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + data


class Reader:
    """Reads HTTP replies, fixed-length or chunked, from one socket."""

    def __init__(self, loop, sock):
        self.loop = loop
        self.sock = sock
        self.buf = b""
        self.closed = False

    async def fill(self):
        data = await self.loop.sock_recv(self.sock, 65536)
        if not data:
            self.closed = True
            raise EOFError("the helper closed the connection")
        self.buf += data

    async def head(self):
        while b"\r\n\r\n" not in self.buf:
            await self.fill()
        text, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = text.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise ValueError("not a status line: %r" % lines[0][:80])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(parts[1]), headers

    async def exactly(self, n):
        while len(self.buf) < n:
            await self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    async def line(self):
        while b"\r\n" not in self.buf:
            await self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    async def chunk(self):
        """The next chunk's payload; b"" for the last."""
        size = int((await self.line()).split(b";")[0], 16)
        data = await self.exactly(size)
        await self.line()
        return data

    async def reply(self):
        """(status, headers, body) of a reply with a body of known length."""
        status, headers = await self.head()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                piece = await self.chunk()
                if not piece:
                    break
                body += piece
            return status, headers, body
        return status, headers, await self.exactly(int(headers.get("content-length", "0")))


class Driver:
    """The load: --clients workers, each running one client after another until
    the deadline, and the bursts; counts by kind and what went wrong."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.addr = ("127.0.0.1", PORT)
        self.deadline = time.monotonic() + args.seconds
        self.counts = collections.Counter()
        self.outcomes = collections.Counter()
        self.problems = []
        self.sessions = collections.deque(maxlen=32)  # (id, token) of recent installs
        self.backlog = None  # (id, token) of the long router's last install
        self.backlog_started = 0.0
        self.followed = 0
        self.ended = 0
        self.streams_held = 0
        self.loop = None

    def problem(self, text):
        if len(self.problems) < 50:
            self.problems.append("%.1fs %s" % (time.monotonic() - self.deadline + self.args.seconds, text))

    # -- requests

    async def connect(self, small_buffer=False):
        s = new_socket(small_buffer)
        try:
            await asyncio.wait_for(self.loop.sock_connect(s, self.addr), 10)
        except BaseException:
            s.close()
            raise
        return s

    async def call(self, method, target, token=None, body=None, timeout=30):
        """One well-behaved request; gives (status, body)."""
        s = await self.connect()
        try:
            await self.loop.sock_sendall(s, request_bytes(method, target, token, body, close=True))
            status, _, data = await asyncio.wait_for(Reader(self.loop, s).reply(), timeout)
            return status, data
        finally:
            s.close()

    async def token(self):
        status, body = await self.call("GET", "/health")
        if status != 200:
            return None
        return json.loads(body)["sessionToken"]

    def expect(self, what, status, allowed):
        self.outcomes["%s %d" % (what, status)] += 1
        if status not in allowed:
            self.problem("%s answered %d" % (what, status))

    # -- the clients

    async def health(self):
        s = await self.connect()
        try:
            r = Reader(self.loop, s)
            for _ in range(self.rng.randint(1, 3)):
                await self.loop.sock_sendall(s, request_bytes("GET", "/health"))
                status, _, body = await asyncio.wait_for(r.reply(), 30)
                self.expect("health", status, (200, 503))
                if status == 200 and b"sessionToken" not in body:
                    self.problem("health without a token: %r" % body[:100])
        finally:
            s.close()

    async def scan(self):
        token = await self.token()
        if token:
            status, _ = await self.call("POST", "/scan", token, b"")
            self.expect("scan", status, (200, 503))

    async def install(self, target=ROUTER, follow=True):
        token = await self.token()
        if not token:
            return
        status, body = await self.call("POST", "/install", token, {"targetIp": target, "password": PASSWORD})
        self.expect("install", status, (202, 503))
        if status != 202:
            return
        sid = json.loads(body)["sessionId"]
        if target == LONG_ROUTER:
            self.backlog = (sid, token)
        else:
            self.sessions.append((sid, token))
        if follow:
            await self.follow(sid, token)

    async def follow(self, sid, token):
        """Reads a session's stream to the run's last event. A stream that ends
        before it (the helper ends one whose reader falls behind) is opened
        again and replayed, as a page does."""
        self.followed += 1
        for attempt in range(20):
            if attempt:
                self.outcomes["install stream reopened"] += 1
            last = await self.follow_once(sid, token)
            if last is not None:
                self.ended += 1
                self.outcomes["install ended " + (last.get("code") or "completed")] += 1
                return
        self.problem("a followed install's stream ended 20 times before its last event")

    async def follow_once(self, sid, token):
        """One stream of a followed install; gives its last event, or None when
        the stream ended before it."""
        s = await self.connect()
        self.streams_held += 1
        try:
            await self.loop.sock_sendall(s, request_bytes("GET", "/events/%s?token=%s" % (sid, token)))
            r = Reader(self.loop, s)
            status, _ = await asyncio.wait_for(r.head(), 30)
            if status == 503 and self.streams_held < STREAM_CAP // 2:
                raise ValueError("a followed install's stream was refused at the cap with %d streams held"
                                 % self.streams_held)
            if status == 503:  # the cap, with the bursts' streams: as a page, try again
                await asyncio.sleep(0.5)
                return None
            if status != 200:
                raise ValueError("a followed install's stream answered %d" % status)
            text = b""
            while True:
                try:
                    piece = await asyncio.wait_for(r.chunk(), 180)
                except (EOFError, ConnectionError):
                    piece = b""
                if not piece:
                    return None
                text += piece
                while b"\n" in text:
                    line, text = text.split(b"\n", 1)
                    if line.startswith(b"data: "):
                        event = json.loads(line[6:])
                        if event.get("state") == "failure" or event.get("stage") == "completed":
                            return event
        finally:
            self.streams_held -= 1
            s.close()

    def some_session(self):
        choices = list(self.sessions)
        if self.backlog:
            choices += [self.backlog] * max(1, len(choices) // 3)
        return self.rng.choice(choices) if choices else None

    async def stream(self, kind, session=None):
        """One event stream client of the given kind."""
        session = session or self.some_session()
        if session is None:
            return await self.health()
        sid, token = session
        small = kind in ("slow", "idle")
        s = await self.connect(small_buffer=small)
        self.streams_held += 1
        try:
            await self.loop.sock_sendall(s, request_bytes("GET", "/events/%s?token=%s" % (sid, token)))
            if kind == "reset":
                reset(s)
                return
            if kind == "late-reset":
                await asyncio.sleep(self.rng.uniform(0.001, 0.02))
                reset(s)
                return
            if kind == "halfclose":
                s.shutdown(socket.SHUT_WR)
            if kind == "idle":
                await asyncio.sleep(self.rng.uniform(0.5, 5))
                return reset(s) if self.rng.random() < 0.5 else None
            r = Reader(self.loop, s)
            status, _ = await asyncio.wait_for(r.head(), 30)
            self.outcomes["stream %d" % status] += 1
            if status == 503 and self.streams_held < STREAM_CAP // 2:
                self.problem("stream refused at the cap with %d streams held" % self.streams_held)
            elif status not in (200, 404, 503):
                self.problem("stream answered %d" % status)
            if status != 200:
                return
            until = time.monotonic() + self.rng.uniform(0.5, 6)
            while time.monotonic() < until:
                try:
                    data = await asyncio.wait_for(self.loop.sock_recv(s, 1024 if kind == "slow" else 65536), 1)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    break
                if kind == "slow":
                    await asyncio.sleep(0.05)
        except (ConnectionError, BrokenPipeError):
            pass
        finally:
            self.streams_held -= 1
            s.close()

    async def pipeline(self):
        token = await self.token() if self.rng.random() < 0.5 else None
        choices = [request_bytes("GET", "/health"), request_bytes("GET", "/nowhere"),
                   request_bytes("POST", "/health"), request_bytes("GET", "/health")]
        if token:
            choices.append(request_bytes("POST", "/install", token, {"targetIp": ""}))
            session = self.some_session()
            if session:
                choices.append(request_bytes("GET", "/events/%s?token=%s" % session))
        sent = [self.rng.choice(choices) for _ in range(self.rng.randint(2, 5))]
        s = await self.connect()
        try:
            await self.loop.sock_sendall(s, b"".join(sent))
            r = Reader(self.loop, s)
            for data in sent:
                if data.startswith(b"GET /events/"):
                    break  # a stream takes the connection; leave it
                status, _, _ = await asyncio.wait_for(r.reply(), 30)
                self.outcomes["pipelined %d" % status] += 1
                if status >= 500 and status != 503:
                    self.problem("a pipelined request answered %d" % status)
        except EOFError:
            pass  # allowed after a refused request
        finally:
            reset(s) if self.rng.random() < 0.5 else s.close()

    async def cut(self):
        session = self.some_session()
        whole = self.rng.choice([
            request_bytes("GET", "/health"),
            request_bytes("POST", "/install", "x" * 24, {"targetIp": ROUTER, "password": PASSWORD}),
            request_bytes("GET", "/events/%s?token=%s" % session) if session else request_bytes("GET", "/health"),
            request_bytes("POST", "/scan", "y" * 24, b"{}"),
        ])
        s = await self.connect()
        try:
            await self.loop.sock_sendall(s, whole[: self.rng.randint(0, len(whole) - 1)])
            ending = self.rng.random()
            if ending < 0.3:
                await asyncio.sleep(self.rng.uniform(0, 2))
        finally:
            reset(s) if self.rng.random() < 0.5 else s.close()

    # -- the bursts

    async def burst_resets(self):
        """64 streams at once on one session, half reset at once, half after 2 ms."""
        session = self.rng.choice(list(self.sessions)) if self.sessions else self.backlog
        if session is None:
            return
        self.counts["burst-resets"] += 1

        async def one(i):
            s = await self.connect()
            self.streams_held += 1
            try:
                await self.loop.sock_sendall(s, request_bytes("GET", "/events/%s?token=%s" % session))
                if i % 2:
                    await asyncio.sleep(0.002)
            finally:
                self.streams_held -= 1
                reset(s)

        await asyncio.gather(*(one(i) for i in range(64)), return_exceptions=True)

    async def burst_idle(self):
        """300 streams that never read, smallest receive buffer, on the backlog."""
        if self.backlog is None:
            return
        self.counts["burst-idle"] += 1
        socks = []
        try:
            for _ in range(300):
                try:
                    socks.append(await self.connect(small_buffer=True))
                except (OSError, asyncio.TimeoutError):
                    break
                self.streams_held += 1
            for s in socks:
                try:
                    await self.loop.sock_sendall(s, request_bytes("GET", "/events/%s?token=%s" % self.backlog))
                except OSError:
                    pass
            await asyncio.sleep(self.rng.uniform(1, 4))
        finally:
            for s in socks:
                reset(s)
            self.streams_held -= len(socks)

    # -- running it

    async def worker(self):
        kinds = [(k, w) for k, w in zip(KINDS, WEIGHTS) if k in self.args.only]
        if not kinds:
            return
        while time.monotonic() < self.deadline:
            kind = self.rng.choices([k for k, _ in kinds], [w for _, w in kinds])[0]
            self.counts[kind] += 1
            try:
                if kind == "health":
                    await self.health()
                elif kind == "scan":
                    await self.scan()
                elif kind == "install":
                    await self.install(follow=self.rng.random() < 0.7)
                elif kind == "pipeline":
                    await self.pipeline()
                elif kind == "cut":
                    await self.cut()
                else:
                    await self.stream(kind)
            except asyncio.TimeoutError:
                self.problem("%s: no answer within its time" % kind)
            except (OSError, EOFError, ValueError) as e:
                self.outcomes["%s: %s" % (kind, type(e).__name__)] += 1
                if kind in ("health", "scan", "install"):
                    self.problem("%s: %s" % (kind, e))

    async def backlog_keeper(self):
        """Keeps a session with a large backlog (the helper keeps the last 200
        ended sessions): a new long install every 20 s, tried again each
        second while the helper has no room for it."""
        while time.monotonic() < self.deadline:
            began = self.backlog
            try:
                await self.install(target=LONG_ROUTER, follow=True)
            except (OSError, EOFError, ValueError, asyncio.TimeoutError) as e:
                self.problem("the backlog install: %s" % e)
            pause = 20 if self.backlog is not began else 1
            await asyncio.sleep(min(pause, max(0, self.deadline - time.monotonic())))
        if self.backlog is None:
            self.problem("no install of the long router was taken in the whole run")

    async def bursts(self):
        kinds = [k for k in BURSTS if k in self.args.only]
        while kinds:
            await asyncio.sleep(self.rng.uniform(1, 6))
            if time.monotonic() >= self.deadline:
                return
            kind = self.rng.choices(kinds, [BURST_WEIGHTS[k] for k in kinds])[0]
            try:
                await (self.burst_resets() if kind == "burst-resets" else self.burst_idle())
            except (OSError, asyncio.TimeoutError) as e:
                self.outcomes["burst: %s" % type(e).__name__] += 1

    async def run(self):
        self.loop = asyncio.get_running_loop()
        keeper = asyncio.ensure_future(self.backlog_keeper())
        # A first session before the mix starts, so that streams have somewhere to go.
        try:
            await self.install(follow=False)
        except (OSError, EOFError, ValueError, asyncio.TimeoutError) as e:
            self.problem("the first install: %s" % e)
        tasks = [asyncio.ensure_future(self.worker()) for _ in range(self.args.clients)]
        tasks.append(asyncio.ensure_future(self.bursts()))
        tasks.append(keeper)
        # Stragglers (a followed install, a stream) get until the grace ends.
        _, late = await asyncio.wait(tasks, timeout=self.args.seconds + self.args.grace)
        for t in late:
            t.cancel()
        if late:
            self.problem("%d clients still busy %d s after the end (a followed install without its last event?)"
                         % (len(late), self.args.grace))
        for t in tasks:
            if t.done() and not t.cancelled() and t.exception():
                self.problem("client crashed: %r" % t.exception())
        return {"counts": dict(self.counts), "outcomes": dict(self.outcomes), "problems": self.problems,
                "followed": self.followed, "ended": self.ended, "backlog": self.backlog}


async def hold_cap(count):
    """Starts an install on the router whose bootstrap waits, then opens
    `count` streams on it at once and holds them until each has its answer;
    gives the statuses ("none" for a stream without one)."""
    driver = Driver(argparse.Namespace(seed=0, seconds=0, only=[], clients=0, grace=0))
    driver.loop = loop = asyncio.get_running_loop()
    session = None
    for _ in range(60):
        token = await driver.token()
        status, body = await driver.call("POST", "/install", token, {"targetIp": HANG_ROUTER, "password": PASSWORD})
        if status == 202:
            session = (json.loads(body)["sessionId"], token)
            break
        await asyncio.sleep(1)
    if session is None:
        return {"no install": 1}
    statuses = collections.Counter()

    async def one():
        s = new_socket()
        try:
            await loop.sock_connect(s, ("127.0.0.1", PORT))
            await loop.sock_sendall(s, request_bytes("GET", "/events/%s?token=%s" % session))
            status, _ = await Reader(loop, s).head()
            statuses[str(status)] += 1
        except (OSError, EOFError, ValueError):
            statuses["none"] += 1
        return s

    tasks = [asyncio.ensure_future(one()) for _ in range(count)]
    done, late = await asyncio.wait(tasks, timeout=60)
    statuses["none"] += len(late)
    for t in late:
        t.cancel()
    for t in done:
        if not t.cancelled() and t.exception() is None:
            reset(t.result())
    return dict(statuses)


def drive_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float)
    p.add_argument("--clients", type=int)
    p.add_argument("--seed", type=int)
    p.add_argument("--grace", type=float)
    p.add_argument("--only", action="append")
    args = p.parse_args(argv)
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    print(json.dumps(asyncio.run(Driver(args).run())), flush=True)


def cap_main(argv):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    print(json.dumps(asyncio.run(hold_cap(int(argv[0])))), flush=True)


# ---- the prober (inside the namespace, a process of its own) -------------------------------------


def waited_ms(pid):
    """How long the process's main thread (the helper's event loop) has been
    runnable but not on a core, in ms since it started."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            return int(f.read().split()[1]) / 1e6
    except (OSError, IndexError, ValueError):
        return 0.0


SYSCALLS = {"0": "read", "1": "write", "7": "poll", "46": "sendmsg", "47": "recvmsg", "202": "futex",
            "232": "epoll_wait", "74": "fsync", "75": "fdatasync", "82": "rename", "257": "openat"}


def loop_state(pid):
    """What the helper's loop thread is doing: "running", or the system call
    it waits in (a futex: a lock or a condition)."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
            call = f.read().split()[0]
    except (OSError, IndexError):
        return "gone"
    return "running" if call == "running" else SYSCALLS.get(call, "syscall " + call)


def probe_main(argv):
    """GET /health on a fresh connection every `every` seconds; prints one JSON
    line per probe: {"ms": latency, "connectMs": ..., "waitMs": how long of it
    the helper's loop thread `pid` waited for a core, "loop": what that thread
    was seen doing each 20 ms once the answer was 100 ms late}, with "error"
    when there was no answer."""
    every, pid = float(argv[0]), int(argv[1])
    request = request_bytes("GET", "/health", close=True)
    next_at = time.monotonic()
    while True:
        next_at += every
        waited = waited_ms(pid)
        began = time.monotonic()
        line = {"at": time.time()}
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                line["connectMs"] = (time.monotonic() - began) * 1000
                s.sendall(request)
                data = b""
                while True:
                    late = time.monotonic() - began > 0.1
                    s.settimeout(0.02 if late else max(0.001, 0.1 - (time.monotonic() - began)))
                    try:
                        piece = s.recv(65536)
                    except socket.timeout:
                        if time.monotonic() - began > 5:
                            raise
                        if late:
                            seen = line.setdefault("loop", {})
                            state = loop_state(pid)
                            seen[state] = seen.get(state, 0) + 1
                        continue
                    if not piece:
                        break
                    data += piece
            line["ms"] = (time.monotonic() - began) * 1000
            if not data.startswith(b"HTTP/1.1 200"):
                line["error"] = "answered %r" % data[:40]
        except OSError as e:
            line["ms"] = (time.monotonic() - began) * 1000
            line["error"] = "%s: %s" % (type(e).__name__, e)
        line["waitMs"] = waited_ms(pid) - waited
        print(json.dumps(line), flush=True)
        time.sleep(max(0.0, next_at - time.monotonic()))


# ---- the run (outside, as root) -------------------------------------------------------------------


def long_bootstrap_head():
    """Shell lines put in front of the lab's test bootstrap: the long router
    (which has the marker file) prints that many lines first."""
    return ('if [ -f %s ]; then seq -f "chaos: backlog line %%g of a long install" "$(cat %s)"; fi\n'
            'if [ -f %s ]; then echo "chaos: waiting"; sleep 900; fi\n'
            % (LINES_MARKER, LINES_MARKER, HANG_MARKER))


def group_nice(pid, nice):
    """Sets the nice value of the process's scheduling autogroup: with
    autogroups on, a process's own nice value only weighs against its own
    session's processes, and every process here starts a session of its own."""
    try:
        with open("/proc/%d/autogroup" % pid, "w") as f:
            f.write(str(nice))
    except OSError:
        pass  # no autogroups here: the process's nice value is what counts


def helper_sockets(pid):
    """The helper's TCP connections on its port (any state but LISTEN), from its
    descriptors and its namespace's /proc/<pid>/net/tcp."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for row in f:
            cols = row.split()
            local_port = int(cols[1].split(":")[1], 16)
            if local_port == PORT and cols[3] != "0A" and cols[9] in inodes:
                count += 1
    return count


class Run:
    """The lab, the helper and everything started beside it."""

    def __init__(self, args):
        self.args = args
        self.procs = []
        self.failure = None
        self.stop = threading.Event()
        self.closing = False  # set when the run stops the helper itself
        self.probes = []
        self.trust_counts = collections.Counter()
        self.peak_sockets = 0

    def fail(self, reason):
        if self.failure is None:
            self.failure = (reason, time.monotonic())
        self.stop.set()

    def check(self):
        if self.failure:
            reason, at = self.failure
            raise ChaosFailure("%s (%.0f s into the run)" % (reason, at - self.began))

    def start_helper(self, lab, pins):
        """The helper with HELPER_FILES descriptors and nice -10, a control
        socket for the trust command. The priority keeps the machine's other
        work (the clients here at nice 5, builds beside) from counting against
        its /health times. The limits are set by a script that then becomes
        the helper (exec keeps the PID)."""
        runtime = os.path.join(lab.workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = {"LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN, "XDG_RUNTIME_DIR": runtime}
        for name, value in (("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0"),
                            ("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
                            ("TSAN_OPTIONS", "halt_on_error=1:suppressions=" + os.path.join(
                                HERE, "..", "scripts", "tsan.supp"))):
            if name not in os.environ:
                self.env[name] = value
        start = os.path.join(lab.workdir, "start-helper")
        with open(start, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec nice -n %d prlimit --nofile=%d:%d -- %s\n"
                    % (HELPER_NICE, HELPER_FILES, HELPER_FILES, shlex.quote(self.args.helper)))
        os.chmod(start, 0o755)
        helper = lab.start_helper(start, env=self.env, state=pins)
        group_nice(helper.proc.pid, HELPER_NICE)
        self.env.update(XDG_CONFIG_HOME=helper.config_home, HOME=helper.config_home)
        return helper

    def in_desktop(self, lab, argv, prefix=()):
        env = lab.env_in(lab.desktop)
        proc = subprocess.Popen(["ip", "netns", "exec", lab.desktop] + list(prefix) + argv,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=env,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def prober(self, lab):
        realtime = ["chrt", "-f", "10"] if subprocess.run(["chrt", "-f", "10", "true"], capture_output=True
                                                           ).returncode == 0 else ["nice", "-n", "-10"]
        proc = self.in_desktop(lab, [sys.executable, __file__, "probe", "0.2", str(self.helper.proc.pid)], realtime)

        def read():
            for line in proc.stdout:
                self.probes.append(json.loads(line))
                last = self.probes[-1]
                if last.get("error") and not self.closing:
                    connected = ("connected in %.0f ms" % last["connectMs"]) if "connectMs" in last else "not connected"
                    try:
                        threads = "; the helper's threads:\n" + self.threads_of(self.helper.proc.pid)
                    except OSError:
                        threads = ""
                    self.fail("GET /health failed: %s after %.0f ms (%s; its loop waited for a core %.0f ms)%s"
                              % (last["error"], last["ms"], connected, last["waitMs"], threads))
        threading.Thread(target=read, daemon=True).start()
        return proc

    def trust(self, lab, rng):
        """The trust command, now and then, until the run stops."""
        addresses = [ROUTER, LONG_ROUTER, "192.168.1.77", "10.1.2.3"]
        while not self.stop.wait(rng.uniform(0.2, 1.5)):
            verb = rng.choice(["list", "status", "forget-host"])
            argv = [self.args.trust, verb] + ([rng.choice(addresses)] if verb == "forget-host" else [])
            try:
                done = lab.run_in_desktop(argv, env=self.env, timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("`%s` did not end within 60 s" % " ".join(argv[1:]))
                return
            self.trust_counts[verb] += 1
            unpinned = verb == "forget-host" and "no host key is pinned for" in done.stderr
            if done.returncode != 0 and not unpinned and not self.stop.is_set():
                self.fail("`%s` exited %d: %s" % (" ".join(argv[1:]), done.returncode,
                                                   (done.stderr or done.stdout).strip()))

    def threads_of(self, pid):
        """Each thread of the helper: its name, state and the system call it
        waits in (/proc/<pid>/task/<tid>/syscall: number, then arguments)."""
        lines = []
        for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                comm = open(base + "comm").read().strip()
                state = open(base + "stat").read().rsplit(")", 1)[1].split()[0]
                call = open(base + "syscall").read().strip()
                ran, waited = (int(v) / 1e9 for v in open(base + "schedstat").read().split()[:2])
            except OSError:
                continue
            lines.append("  %s %s %s, on a core %.2f s, runnable but waiting %.2f s, syscall %s"
                         % (tid, comm, state, ran, waited, call[:80]))
        if shutil.which("gdb"):
            stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 25"],
                                    capture_output=True, text=True, timeout=120).stdout
            frames, depth = [], 0
            for line in stacks.splitlines():
                depth = 0 if line.startswith("Thread ") else depth + line.startswith("#")
                if line.startswith("Thread ") or (line.startswith("#") and depth <= 14):
                    frames.append(line[:200])
            lines.append("their stacks (gdb, 14 frames each):\n" + "\n".join(frames))
        return "\n".join(lines)

    def watch(self, helper, pid):
        while not self.stop.wait(0.5):
            if helper.proc.poll() is not None:
                self.fail("the helper exited with %s during the run" % helper.proc.returncode)
                return
            try:
                self.peak_sockets = max(self.peak_sockets, helper_sockets(pid))
            except OSError:
                pass

    def drive(self, lab):
        argv = [sys.executable, __file__, "drive", "--seconds", str(self.args.seconds), "--clients",
                str(self.args.clients), "--seed", str(self.args.seed), "--grace", str(self.args.grace)]
        for kind in self.args.only:
            argv += ["--only", kind]
        proc = self.in_desktop(lab, argv, ["nice", "-n", str(DRIVER_NICE)])
        group_nice(proc.pid, DRIVER_NICE)
        out = [None]

        def read():
            for line in proc.stdout:
                out[0] = json.loads(line)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        while proc.poll() is None and not self.stop.wait(0.2):
            pass
        if proc.poll() is None:  # the helper died: the driver has nothing left to do
            labkit.stop_process(proc)
        reader.join(5)
        return out[0]

    def cap_check(self, lab):
        """STREAM_CAP streams at once on an install that waits: all taken
        when no stream is counted any more. Gives the statuses."""
        cap = self.in_desktop(lab, [sys.executable, __file__, "cap", str(STREAM_CAP)])
        deadline = time.monotonic() + 180
        while cap.poll() is None and time.monotonic() < deadline and not self.failure:
            time.sleep(0.2)
        if cap.poll() is None:
            labkit.stop_process(cap)
            self.check()
            raise ChaosFailure("the stream cap check did not end within 180 s")
        return json.loads(cap.stdout.read() or "{}")

    def wait_closed(self, helper, pid, seconds):
        """Waits for the helper's connections to close; gives how many are left."""
        deadline = time.monotonic() + seconds
        while True:
            if helper.proc.poll() is not None:
                raise ChaosFailure("the helper exited with %s" % helper.proc.returncode)
            left = helper_sockets(pid)
            if left == 0 or time.monotonic() > deadline:
                return left
            time.sleep(0.2)

    def execute(self, lab):
        panel = TestPanel(lab)
        panel.write("ax3000t-bootstrap.sh", long_bootstrap_head() + labkit.test_bootstrap(labkit.bootstrap_settings()))
        pins = {ip: lab.fingerprint(ip, "ecdsa") for ip in (ROUTER, LONG_ROUTER, HANG_ROUTER)}
        helper = self.start_helper(lab, pins)
        pid = helper.proc.pid
        self.helper = helper
        threading.Thread(target=self.watch, args=(helper, pid), daemon=True).start()
        self.prober(lab)
        if TRUST in self.args.only:
            threading.Thread(target=self.trust, args=(lab, random.Random(self.args.seed + 1)), daemon=True).start()
        self.began = time.monotonic()
        self.began_wall = time.time()
        report = self.drive(lab)
        self.stop.set()
        self.check()
        if report is None:
            raise ChaosFailure("the load driver gave no report")
        self.report = report
        left = self.wait_closed(helper, pid, 30)
        self.check()
        if left:
            raise ChaosFailure("%d connections of the helper still open 30 s after the last client closed" % left)
        statuses = self.cap_check(lab)
        report["cap"] = statuses
        self.check()
        if statuses.get("200") != STREAM_CAP:
            raise ChaosFailure("the stream cap is not whole again: %d streams at once on a waiting install gave %s"
                               % (STREAM_CAP, statuses))
        left = self.wait_closed(helper, pid, 30)
        self.check()
        if left:
            raise ChaosFailure("%d connections still open 30 s after the cap check" % left)
        if report["problems"]:
            raise ChaosFailure("the clients saw %d problems, first: %s" % (len(report["problems"]),
                                                                          "; ".join(report["problems"][:5])))
        if report["ended"] != report["followed"]:
            raise ChaosFailure("%d installs followed, %d got their last event" % (report["followed"],
                                                                                 report["ended"]))
        over = self.over_limit()
        if over:
            worst = sorted(over, key=lambda p: -p["ms"])[:8]
            raise ChaosFailure("GET /health took over %d ms %d times of %d (not counting the time its loop waited "
                               "for a core), worst %.0f ms; the slowest at %s"
                               % (self.args.health_limit_ms, len(over), len(self.probes), worst[0]["ms"],
                                  ", ".join("%.1f s: %.0f ms (connected in %.0f, waited for a core %.0f, loop seen %s)" % (
                                      p["at"] - self.began_wall, p["ms"], p.get("connectMs", -1), p["waitMs"],
                                      p.get("loop")) for p in worst)))
        if helper.proc.poll() is not None:
            raise ChaosFailure("the helper exited with %s" % helper.proc.returncode)
        self.closing = True

    def over_limit(self):
        """Probes over the limit once the time the helper's loop thread was
        runnable but had no core is taken off: the machine's other work is
        not the helper's delay."""
        return [p for p in self.probes if p["ms"] - p["waitMs"] > self.args.health_limit_ms]

    def figures(self):
        r = getattr(self, "report", None) or {}
        return {"seed": self.args.seed, "seconds": self.args.seconds, "probes": len(self.probes),
                "worstMs": round(max((p["ms"] for p in self.probes), default=0), 1),
                "worstOwnMs": round(max((p["ms"] - p["waitMs"] for p in self.probes), default=0), 1),
                "overLimit": len(self.over_limit()),
                "clients": sum((r.get("counts") or {}).values()), "followed": r.get("followed", 0),
                "ended": r.get("ended", 0)}

    def summary(self):
        r = self.report
        kinds = " ".join("%s=%d" % (k, r["counts"][k]) for k in sorted(r["counts"]))
        worst = max((p["ms"] for p in self.probes), default=0)
        own = max((p["ms"] - p["waitMs"] for p in self.probes), default=0)
        over = len(self.over_limit())
        trust = " ".join("%s=%d" % kv for kv in sorted(self.trust_counts.items()))
        return ("chaos: ok, %.0f s, seed %d: clients %s; installs followed %d, all ended; trust %s; "
                "/health %d probes, worst %.1f ms (%.1f ms without the loop's waits for a core), %d over %d ms; "
                "peak helper connections %d; cap %d streams whole"
                % (self.args.seconds, self.args.seed, kinds, r["followed"], trust, len(self.probes), worst, own, over,
                   self.args.health_limit_ms, self.peak_sockets, STREAM_CAP))


def excerpt(output, lines=60):
    """The helper's output from its first sanitizer report on (each frame cut
    to 300 characters: Asio's frames run to pages), or its last lines."""
    text = output.splitlines()
    first = next((i for i, line in enumerate(text) if "ERROR: " in line or "runtime error" in line
                  or "WARNING: ThreadSanitizer" in line), max(0, len(text) - lines))
    return "\n".join(line[:300] for line in text[first:first + lines * 2])


def write_result(path, result):
    if path:
        with open(path, "w", encoding="utf-8") as f:
            json.dump(result, f)
            f.write("\n")


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("drive", "probe", "cap"):
        return {"drive": drive_main, "probe": probe_main, "cap": cap_main}[sys.argv[1]](sys.argv[2:])
    default_helper = os.path.join(HERE, "..", "build", "apps", "install-helper", "lumora-install-helper")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__.split("\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", default=default_helper, help="the helper binary (default: build/...)")
    parser.add_argument("--trust", help="the trust command (default: beside the helper)")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("LUMORA_CHAOS_SECONDS", "60")),
                        help="how long the clients run (default $LUMORA_CHAOS_SECONDS or 60)")
    parser.add_argument("--clients", type=int, default=96, help="connections at once besides the bursts")
    parser.add_argument("--seed", type=int, default=None, help="the choices' seed (default: random, printed)")
    parser.add_argument("--health-limit-ms", type=int,
                        default=int(os.environ.get("LUMORA_CHAOS_HEALTH_LIMIT_MS", "100")),
                        help="the longest /health answer allowed, less the loop's waits for a core "
                        "(default $LUMORA_CHAOS_HEALTH_LIMIT_MS or 100)")
    parser.add_argument("--backlog-lines", type=int, default=20000,
                        help="lines the long router's install prints (default 20000)")
    parser.add_argument("--grace", type=float, default=120,
                        help="seconds after the end for followed installs to reach their last event")
    parser.add_argument("--only", action="append", choices=KINDS + BURSTS + (TRUST,), metavar="KIND",
                        help="only these clients, bursts and the trust command (repeatable; default all): "
                        + ", ".join(KINDS + BURSTS + (TRUST,)))
    parser.add_argument("--result", help="also write the outcome and figures as JSON to this file")
    parser.add_argument("--keep-log", help="copy the helper's output (its sanitizer reports) to this file")
    args = parser.parse_args()
    args.only = args.only or list(KINDS + BURSTS + (TRUST,))
    args.helper = os.path.abspath(args.helper)
    args.trust = os.path.abspath(args.trust or os.path.join(os.path.dirname(args.helper),
                                                            "lumora-install-helper-trust"))
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    for path in (args.helper, args.trust):
        if not os.access(path, os.X_OK):
            print("chaos: no program at %s" % path, file=sys.stderr)
            return 2
    labkit.exit_if_unavailable()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda n, _f: sys.exit(128 + n))
    run = Run(args)
    hosts = {ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec")),
             LONG_ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"),
                                   setup=("echo %d > %s" % (args.backlog_lines, LINES_MARKER),)),
             HANG_ROUTER: Dropbear(password=PASSWORD, tmpfs=("/tmp", "/usr/libexec"), setup=(": > " + HANG_MARKER,))}
    print("chaos: %.0f s, %d clients, seed %d, helper %s" % (args.seconds, args.clients, args.seed, args.helper),
          flush=True)
    try:
        with Lab(hosts=hosts) as lab:
            try:
                run.execute(lab)
            except ChaosFailure as e:
                reason = str(e)
                helper = getattr(run, "helper", None)
                if helper is not None:
                    if helper.proc.poll() is None:
                        labkit.stop_process(helper.proc)
                    elif "the helper exited" not in reason:
                        reason = "the helper exited with %s; first seen: %s" % (helper.proc.returncode, reason)
                    found = [l for l in helper.output().splitlines() if l.startswith("SUMMARY: ")]
                    if found:
                        reason += "; " + found[0][:300]
                    print("-- the helper's output (%s):\n%s" % (helper.log_path, excerpt(helper.output())),
                          flush=True)
                    if args.keep_log:
                        shutil.copyfile(helper.log_path, args.keep_log)
                if getattr(run, "report", None):
                    print("-- the clients: %s" % json.dumps(run.report)[:4000], flush=True)
                print("chaos: FAILED: %s (seed %d)" % (reason, args.seed), flush=True)
                write_result(args.result, dict(run.figures(), ok=False, reason=reason))
                return 1
            finally:
                run.stop.set()
                for proc in run.procs:
                    labkit.stop_process(proc)
            print(run.summary(), flush=True)
            write_result(args.result, dict(run.figures(), ok=True, reason=""))
            return 0
    except KeyboardInterrupt:
        print("chaos: interrupted", flush=True)
        return 130


if __name__ == "__main__":
    sys.exit(main())
