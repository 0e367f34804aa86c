"""Part 1 of load_soak.py: 1,000 event streams on one session of
bench/stream_fanout_server, read from one thread."""

import json
import os
import selectors
import socket
import subprocess
import time

import labkit

from .common import FANOUT_ORIGIN, BenchFailure, fmt_figures, page_token, proc_figures, raise_fd_limit, spread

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
            # "id: <position>", then the event's one data line.
            _, _, data = frame.partition(b"\n") if frame.startswith(b"id: ") else (b"", b"", frame)
            if not data.startswith(b"data: "):
                raise BenchFailure("unexpected stream frame %r" % frame[:80])
            event = json.loads(data[6:])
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
        page = labkit.Page(base, FANOUT_ORIGIN)
        token = page_token(page)
        reply = page.call("POST", "/install", token=token, body={"targetIp": "stand-in"})
        status, body = reply["status"], reply["body"]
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
        labkit.stop_process(proc)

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
