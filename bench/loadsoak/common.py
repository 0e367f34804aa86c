"""What the three parts of load_soak.py share: the lab's addresses and the
router's password, the /proc figures of a process and their printing, the
page's token count, what a finished session is estimated to hold, the
comparison of a live stream with its backlog, and running this benchmark's
drivers inside the lab's desktop namespace."""

import json
import os
import resource
import statistics
import subprocess
import sys
import threading

import labkit

# load_soak.py, which also runs the drivers inside the desktop namespace.
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "load_soak.py")
ORIGIN = labkit.LAB_ORIGIN
ROUTER = labkit.GATEWAY_IP
REFUSING = "192.168.99.1"  # a candidate that refuses at once; 192.168.98.1 stays silent
PASSWORD = "soak-router-pass-41"
PROFILE = "root@" + ROUTER
FANOUT_ORIGIN = labkit.PANEL_ORIGIN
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

_issued = {"tokens": 0}
_issued_lock = threading.Lock()


def page_token(page):
    """A token from the page's GET /health, counted: the helper keeps each for 30 minutes."""
    token = page.token()
    with _issued_lock:
        _issued["tokens"] += 1
    return token


def issued_tokens():
    with _issued_lock:
        return _issued["tokens"]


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

def _brief(event):
    if not event:
        return "the start"
    text = "%s/%s" % (event.get("stage"), event.get("state"))
    if event.get("copyableLogChunk"):
        text += " %r" % event["copyableLogChunk"][:60]
    if event.get("code"):
        text += " " + event["code"]
    return text


# ---- the lab (parts 2 and 3) --------------------------------------------------------------------


def prepare_panel(the_lab):
    labkit.TestPanel(the_lab).serve_bootstrap()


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
        ["ip", "netns", "exec", the_lab.desktop, sys.executable, SCRIPT] + argv,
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
        labkit.stop_process(proc)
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
