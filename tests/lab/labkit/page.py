"""A panel page's side of the helper's HTTP API: a per-tab session token from
GET /health, POST /install and /scan, and an install session's event stream
followed to the run's last event.

`Page` speaks HTTP itself, for programs that run where the helper listens (the
lab's desktop namespace, or loopback for an in-process server). `LabPage` is
the same page driven from outside the lab: each request, and the reader of each
event stream, runs in the desktop namespace (`python3 -m labkit http|events`).
"""

import http.client
import json
import os
import subprocess
import time
import urllib.parse

from .netns import LAB_ORIGIN, labkit_argv

TOKEN_HEADER = "X-Lumora-Install-Session"


class PageError(AssertionError):
    """The helper answered a page's request in a way the page cannot go on from."""


def is_last(event):
    """The run's last event: its failure, or "completed"."""
    return event.get("state") == "failure" or event.get("stage") == "completed"


def data_event(line):
    """The event of one stream line "data: {...}", or None for any other line."""
    if isinstance(line, bytes):
        return json.loads(line[len(b"data: "):]) if line.startswith(b"data: ") else None
    return json.loads(line[len("data: "):]) if line.startswith("data: ") else None


def record(kind, method, target, status, content_type, body):
    """Appends what a page received to the file $LUMORA_API_RECORD names, one
    JSON line per reply or streamed event, for the check against the API
    document (tests/api/check_records.py). Nothing when it is not set."""
    path = os.environ.get("LUMORA_API_RECORD")
    if not path:
        return
    if isinstance(body, bytes):
        body = body.decode("utf-8", "replace")
    line = {"kind": kind, "method": method, "target": target, "status": str(status),
            "contentType": content_type or "", ("data" if kind == "event" else "body"): body}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(line, ensure_ascii=False) + "\n")


def page_request(origin, token=None, body=None):
    """A page's request headers and body: its Origin, the token when given, and
    a dict body as JSON. Gives (headers, body)."""
    headers = {"Origin": origin}
    if token:
        headers[TOKEN_HEADER] = token
    if isinstance(body, dict):
        body = json.dumps(body)
        headers["Content-Type"] = "application/json"
    return headers, body


class Page:
    """A page at `origin` talking to the helper at `base` (http://host:port)."""

    def __init__(self, base, origin=LAB_ORIGIN, timeout=120):
        parts = urllib.parse.urlsplit(base)
        self.host, self.port = parts.hostname, parts.port
        self.origin = origin
        self.timeout = timeout

    def connection(self, timeout=None):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout or self.timeout)

    def call(self, method, path, token=None, body=None, headers=None, timeout=None):
        """One request on a connection of its own; gives (status, body bytes)."""
        all_headers, body = page_request(self.origin, token, body)
        all_headers.update(headers or {})
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=all_headers)
            resp = conn.getresponse()
            data = resp.read()
            record("reply", method, path, resp.status, resp.getheader("Content-Type"), data)
            return resp.status, data
        finally:
            conn.close()

    def token(self):
        status, body = self.call("GET", "/health")
        if status != 200:
            raise PageError("GET /health gave %d" % status)
        return json.loads(body)["sessionToken"]

    def scan(self, token):
        """POST /scan; gives (status, body bytes)."""
        return self.call("POST", "/scan", token=token, body=b"")

    def start_install(self, token, request):
        """POST /install; gives the session id."""
        status, body = self.call("POST", "/install", token=token, body=request)
        if status != 202:
            raise PageError("POST /install gave %d: %r" % (status, body[:200]))
        return json.loads(body)["sessionId"]

    def open_stream(self, session_id, token, timeout=None):
        """GET /events/<id>; gives (connection, response) with the head read.
        The connection's `stream_socket` stays the stream's socket even where
        the connection lets go of it once the head is read."""
        conn = self.connection(timeout)
        conn.connect()
        conn.stream_socket = conn.sock
        conn.request("GET", "/events/%s?token=%s" % (session_id, token), headers={"Origin": self.origin})
        return conn, conn.getresponse()

    def follow(self, session_id, token, stop_after=None, on_event=None, timeout=180):
        """Reads a session's stream until its run's last event (or `stop_after`
        events, then hangs up). Gives (http status, events, ended_early)."""
        conn, resp = self.open_stream(session_id, token, timeout)
        target = "/events/%s?token=%s" % (session_id, token)
        try:
            if resp.status != 200:
                record("reply", "GET", target, resp.status, resp.getheader("Content-Type"), resp.read())
                return resp.status, [], False
            events = []
            while True:
                line = resp.readline()
                if not line:
                    return 200, events, True  # the stream ended before the run's last event
                event = data_event(line)
                if event is None:
                    continue
                record("event", "GET", target, 200, "text/event-stream", line.rstrip(b"\n"))
                events.append(event)
                if on_event:
                    on_event(event)
                if is_last(event) or (stop_after is not None and len(events) >= stop_after):
                    return 200, events, False
        finally:
            conn.close()


def read_stream(base, session_id, token, origin, timeout, after):
    """The event-stream reader that LabPage runs in the desktop namespace.
    Prints every line of the stream, as a JSON string, as it comes. After the
    run's last event it keeps reading for `after` seconds (none when 0), so
    that whatever follows that event is seen too. Gives the exit status: 0 when
    the last event came, 1 when the stream was refused (a JSON object with
    httpStatus and body is printed), 2 when it ended before the last event, 3
    when nothing came for `timeout` seconds."""
    import socket

    conn, resp = Page(base, origin).open_stream(session_id, token, timeout)
    if resp.status != 200:
        print(json.dumps({"httpStatus": resp.status, "contentType": resp.getheader("Content-Type"),
                          "body": resp.read().decode("utf-8", "replace")}), flush=True)
        return 1
    ended = False
    try:
        while True:
            line = resp.readline()
            if not line:
                return 0 if ended else 2
            print(json.dumps(line.decode("utf-8", "replace")), flush=True)
            event = None if ended else data_event(line)
            if event is not None and is_last(event):
                if after <= 0:
                    return 0
                ended = True
                conn.stream_socket.settimeout(after)
    except (socket.timeout, TimeoutError):
        return 0 if ended else 3


class Stream:
    """What a LabPage read of an event stream gave: the events, the stream's
    text, the monotonic time at which each event arrived, and the reader's exit
    status (see read_stream)."""

    def __init__(self):
        self.events = []
        self.text = []
        self.arrivals = []
        self.returncode = None
        self.refusal = None  # {"httpStatus", "body"} when the stream was refused

    @property
    def complete(self):
        return self.returncode == 0


class LabPage:
    """A page at `origin` driving `helper` (started by `the_lab`) from outside
    the lab."""

    def __init__(self, the_lab, helper, origin=LAB_ORIGIN):
        self.lab = the_lab
        self.helper = helper
        self.origin = origin

    def call(self, method, path, token=None, body=None, timeout=120):
        """One request from the desktop namespace; gives the lab.http reply
        (status, 0 when no connection; headers; body text; seconds)."""
        headers, body = page_request(self.origin, token, body)
        reply = self.lab.http(method, self.helper.url + path, headers=headers, body=body, timeout=timeout)
        if reply["status"]:
            record("reply", method, path, reply["status"], reply["headers"].get("content-type"), reply["body"])
        return reply

    def health(self):
        reply = self.call("GET", "/health")
        if reply["status"] != 200:
            raise PageError("GET /health gave %d: %r" % (reply["status"], reply))
        return json.loads(reply["body"])

    def token(self):
        return self.health()["sessionToken"]

    def scan(self, token=None):
        """POST /scan; gives the reply."""
        return self.call("POST", "/scan", token=token or self.token(), body="")

    def start_install(self, request, token=None):
        """POST /install; gives (session id, token)."""
        token = token or self.token()
        reply = self.call("POST", "/install", token=token, body=request)
        if reply["status"] != 202:
            raise PageError("POST /install gave %d: %r" % (reply["status"], reply["body"]))
        return json.loads(reply["body"])["sessionId"], token

    def follow(self, session_id, token, on_event=None, after=0.0, wait=30):
        """Reads a session's event stream, the backlog first, to the run's last
        event and `after` seconds beyond; `on_event` sees each event as it
        comes. `wait` bounds the wait for the reader once its output ends."""
        stream = Stream()
        reader = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.desktop]
            + labkit_argv("events", self.helper.url, session_id, token, "--origin", self.origin, "--after", str(after)),
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            for out in reader.stdout:
                line = json.loads(out)
                target = "/events/%s?token=%s" % (session_id, token)
                if isinstance(line, dict):
                    stream.refusal = line
                    record("reply", "GET", target, line["httpStatus"], line.get("contentType"), line["body"])
                    continue
                stream.text.append(line)
                event = data_event(line)
                if event is None:
                    continue
                record("event", "GET", target, 200, "text/event-stream", line.rstrip("\n"))
                stream.events.append(event)
                stream.arrivals.append(time.monotonic())
                if on_event:
                    on_event(event)
            stream.returncode = reader.wait(timeout=wait)
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
            reader.stdout.close()
        stream.text = "".join(stream.text)
        return stream

    def install(self, request, on_event=None, wait=30):
        """Starts an install and follows its stream to the run's last event."""
        session_id, token = self.start_install(request)
        return self.follow(session_id, token, on_event=on_event, wait=wait)
