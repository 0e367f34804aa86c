"""A panel page's side of the helper's HTTP API: a per-tab session token from
GET /health, POST /install and /scan, and an install session's event stream
followed to the run's last event.

`Page` is the one client. It speaks HTTP itself where it runs beside the helper
(the lab's desktop namespace, or loopback for an in-process server); given the
lab, it runs each request and the reader of each event stream in the lab's
desktop namespace instead (`python3 -m labkit http|events`). Both ways give the
same answers: a reply dict for a request, a `Stream` for an event stream.
"""

import http.client
import json
import os
import socket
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


def exchange(base, method, path, headers, body, timeout):
    """One request on a connection of its own. Gives a dict with status (0 when
    there was no answer, with error), headers (lower-case names), body (text)
    and seconds."""
    parts = urllib.parse.urlsplit(base)
    result = {"status": 0, "headers": {}, "body": "", "seconds": 0.0}
    if body is None and method in ("POST", "PUT"):
        body = b""
    if isinstance(body, str):
        body = body.encode()
    start = time.monotonic()
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        result["status"] = resp.status
        result["headers"] = {k.lower(): v for k, v in resp.getheaders()}
        result["body"] = resp.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        result["error"] = str(e)
    finally:
        conn.close()
    result["seconds"] = time.monotonic() - start
    return result


class Stream:
    """What a read of an event stream gave: the events, the stream's text, the
    monotonic time at which each event arrived, and the reader's exit status
    (see read_stream)."""

    def __init__(self):
        self.events = []
        self.text = []
        self.arrivals = []
        self.returncode = None
        self.refusal = None  # {"httpStatus", "body"} when the stream was refused

    @property
    def complete(self):
        return self.returncode == 0

    @property
    def status(self):
        """The stream's HTTP status."""
        return self.refusal["httpStatus"] if self.refusal else 200

    @property
    def ended_early(self):
        """The stream ended before the run's last event."""
        return self.returncode == 2

    def add(self, line, on_event):
        """Takes one line of the stream; gives its event, or None."""
        self.text.append(line)
        event = data_event(line)
        if event is not None:
            self.events.append(event)
            self.arrivals.append(time.monotonic())
            if on_event:
                on_event(event)
        return event


class Page:
    """A page at `origin` talking to the helper at `base` (http://host:port):
    from where it runs, or, given `lab`, from the lab's desktop namespace."""

    def __init__(self, base, origin=LAB_ORIGIN, lab=None, timeout=120):
        self.base = base
        self.origin = origin
        self.lab = lab
        self.timeout = timeout

    @classmethod
    def in_lab(cls, the_lab, helper, origin=LAB_ORIGIN):
        """The page of a helper that `the_lab` started in its desktop namespace."""
        return cls(helper.url, origin, lab=the_lab)

    def call(self, method, path, token=None, body=None, headers=None, timeout=None):
        """One request; gives the reply dict (see exchange)."""
        all_headers, body = page_request(self.origin, token, body)
        all_headers.update(headers or {})
        timeout = timeout or self.timeout
        if self.lab is not None:
            reply = self.lab.http(method, self.base + path, headers=all_headers, body=body, timeout=timeout)
        else:
            reply = exchange(self.base, method, path, all_headers, body, timeout)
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
            raise PageError("POST /install gave %d: %r" % (reply["status"], reply["body"][:200]))
        return json.loads(reply["body"])["sessionId"], token

    def open_stream(self, session_id, token, timeout=None):
        """GET /events/<id> from where the page runs; gives (connection,
        response) with the head read. The connection's `stream_socket` stays
        the stream's socket even where the connection lets go of it once the
        head is read."""
        parts = urllib.parse.urlsplit(self.base)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout or self.timeout)
        conn.connect()
        conn.stream_socket = conn.sock
        conn.request("GET", "/events/%s?token=%s" % (session_id, token), headers={"Origin": self.origin})
        return conn, conn.getresponse()

    def follow(self, session_id, token, on_event=None, stop_after=None, after=0.0, wait=30, timeout=180):
        """Reads a session's event stream, the backlog first, to the run's last
        event and `after` seconds beyond, or to `stop_after` events (then hangs
        up); `on_event` sees each event as it comes. `wait` bounds the wait for
        the lab's reader once its output ends. Gives a Stream."""
        if self.lab is not None:
            return self._follow_in_lab(session_id, token, on_event, stop_after, after, wait)
        stream = Stream()
        stream.returncode = _read_events(self, session_id, token, timeout, after, stream, on_event, stop_after)
        stream.text = "".join(stream.text)
        return stream

    def _follow_in_lab(self, session_id, token, on_event, stop_after, after, wait):
        stream = Stream()
        reader = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.desktop]
            + labkit_argv("events", self.base, session_id, token, "--origin", self.origin, "--after", str(after)),
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            for out in reader.stdout:
                line = json.loads(out)
                if isinstance(line, dict):
                    stream.refusal = line
                    continue
                stream.add(line, on_event)
                if stop_after is not None and len(stream.events) >= stop_after:
                    reader.kill()
                    break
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


def _read_events(page, session_id, token, timeout, after, stream, on_event=None, stop_after=None, echo=False):
    """Reads an event stream into `stream`; after the run's last event it keeps
    reading for `after` seconds (none when 0), so that whatever follows that
    event is seen too. `echo` prints every line, as a JSON string, as it comes.
    Gives the exit status: 0 when the last event (or `stop_after` events) came,
    1 when the stream was refused, 2 when it ended before the last event, 3
    when nothing came for `timeout` seconds."""
    ended = False
    target = "/events/%s?token=%s" % (session_id, token)
    conn, resp = page.open_stream(session_id, token, timeout)
    try:
        if resp.status != 200:
            stream.refusal = {"httpStatus": resp.status, "body": resp.read().decode("utf-8", "replace")}
            record("reply", "GET", target, resp.status, resp.getheader("Content-Type"), stream.refusal["body"])
            if echo:
                print(json.dumps(stream.refusal), flush=True)
            return 1
        while True:
            raw = resp.readline()
            if not raw:
                return 0 if ended else 2
            line = raw.decode("utf-8", "replace")
            if echo:
                print(json.dumps(line), flush=True)
            event = stream.add(line, on_event)
            if event is not None:
                record("event", "GET", target, 200, "text/event-stream", line.rstrip("\n"))
            if stop_after is not None and len(stream.events) >= stop_after:
                return 0
            if event is not None and not ended and is_last(event):
                if after <= 0:
                    return 0
                ended = True
                conn.stream_socket.settimeout(after)
    except (socket.timeout, TimeoutError):
        return 0 if ended else 3
    finally:
        conn.close()


def read_stream(base, session_id, token, origin, timeout, after):
    """The event-stream reader that a page in the lab runs in the desktop
    namespace: prints every line of the stream, as a JSON string, as it comes
    (a refusal as a JSON object with httpStatus and body). Gives the exit
    status of _read_events."""
    return _read_events(Page(base, origin), session_id, token, timeout, after, Stream(), echo=True)
