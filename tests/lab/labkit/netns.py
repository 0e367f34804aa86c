"""The lab itself: a router and a desktop in network namespaces, for tests
that make SSH traffic.

Nothing here touches the machine's own network: the lab makes two network
namespaces joined by one veth pair, "desktop" (192.168.1.2/24, default route
via 192.168.1.1) and "router" (192.168.1.1/24 plus any extra host addresses),
and everything the tests start runs inside them. Needs root; Python 3 stdlib
only. Names are unique per run, and everything is removed on the way out,
also on failure.

    from labkit import Lab, Dropbear, OpenSSH, Silent, Garbage, Refuse, RecordingSSH

    with Lab(hosts={
        "192.168.1.1": Dropbear(keys=("ed25519", "ecdsa", "rsa"), password="s3cret"),
        "192.168.98.1": Garbage(),      # accepts on port 22 and speaks HTTP
        "192.168.97.1": Silent(),       # accepts on port 22 and says nothing
        "192.168.96.1": Refuse(),       # address up, nothing listening: RST
        "192.168.95.1": EndlessBanner(),  # an identification line that never ends
        "192.168.94.1": RecordingSSH(),   # logs every password offered to it
        "192.168.99.1": Dropbear(keys_of="192.168.1.1"),  # the same router, moved
        "192.168.1.20": OpenSSH(mode="keyboard-interactive"),  # sshd asking through PAM
    }) as lab:
        lab.fingerprint("192.168.1.1", "ecdsa")   # what `ssh-keygen -lf` prints
        lab.servers["192.168.1.1"].pid               # the server's process (dropbear's listener)
        helper = lab.start_helper(BINARY, state={"192.168.1.1": "SHA256:..."})
        reply = lab.http("POST", helper.url + "/scan", headers={...})  # run from the desktop
        helper.stop()                                 # or left to the lab's exit
        lab.start_helper(BINARY, config_home=helper.config_home)  # again, on the same state
        lab.replace_host("192.168.1.1", RecordingSSH())  # the router swapped for another host
        lab.run_in_desktop(["some", "command"], env={...})

Addresses outside 192.168.1.0/24 (such as 192.168.99.1) that no host claims
reach the router namespace by the desktop's default route and are dropped
there (no forwarding): a connection to them times out.

Dropbear runs in a mount namespace of its own: /etc/shadow is a copy with
root's password replaced, `tmpfs` lists directories that get an empty tmpfs
(default /tmp), `binds` are (source, target) bind mounts, and `setup` shell
lines run after the mounts, just before dropbear starts. Sessions on the router
inherit all of that. `lab.serve_directory(path)` serves files from the desktop
at http://192.168.1.2:3000; `lab.start_keyring()` starts an unlocked keyring
there and gives the environment that reaches it.

Scripts skip (exit code 77) when namespaces cannot be made: call
`exit_if_unavailable()` before running tests. `labkit_argv("http", ...)` and
`labkit_argv("peer", ...)` are the small programs (labkit/__main__.py) the lab
runs inside its namespaces.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
# The package's own folder (through any link to it) and the lab folder that holds it.
PACKAGE_DIR = os.path.dirname(os.path.realpath(__file__))
LAB_DIR = os.path.dirname(PACKAGE_DIR)
ALL_KEYS = ("ed25519", "ecdsa", "rsa")
DESKTOP_IP = "192.168.1.2"
GATEWAY_IP = "192.168.1.1"
# The helper's default development origin, allowed without configuration.
PANEL_ORIGIN = "http://localhost:3000"
# The panel origin that the lab serves from the desktop; the router downloads from it.
LAB_ORIGIN = "http://%s:3000" % DESKTOP_IP

# Exits 0 when a TCP connection to (ip, port) opens within a second.
_CONNECT_ONCE = "import socket,sys\ntry:\n  socket.create_connection((%r,%d),1).close()\nexcept OSError:\n  sys.exit(1)\n"

_NAME = re.compile(r"^lm(\d+)n(\d+)[dr]$")
_counter = 0


class LabUnavailable(Exception):
    """Namespaces cannot be made here (not root, or no permission)."""


# ---- what answers at an address in the router namespace ---------------------


class Dropbear:
    """A router's SSH server on port 22: root with `password`, the given host
    keys (any of "ed25519", "ecdsa", "rsa"), in a mount namespace of its own.
    With `keys_of` (the address of a Dropbear listed before it) it serves that
    router's host keys: the same router, moved to another address."""

    def __init__(self, keys=ALL_KEYS, password="lab-router-pass", tmpfs=("/tmp",), binds=(), setup=(), keys_of=None):
        self.keys = tuple(keys)
        self.password = password
        self.tmpfs = tuple(tmpfs)
        self.binds = tuple(binds)
        self.setup = tuple(setup)
        self.keys_of = keys_of


class OpenSSH:
    """OpenSSH's server (sshd) as a router's SSH server on port 22: root with
    `password` from a private /etc/shadow, host keys of its own, in a mount
    namespace of its own like Dropbear's (`tmpfs`, `setup`). Its log is at
    debug level, so it names the key exchange and cipher each client got.

    `mode`: "default" (ed25519, ecdsa and rsa keys, sshd's own algorithms);
    "legacy" (only an RSA key offered as ssh-rsa, diffie-hellman-group14-sha1,
    aes128-cbc and hmac-sha1, as older firmware); "group1" (as legacy, with
    only diffie-hellman-group1-sha1); "keyboard-interactive" (the password
    asked through PAM's keyboard-interactive, the password method off)."""

    MODES = ("default", "legacy", "group1", "keyboard-interactive")

    def __init__(self, mode="default", password="lab-router-pass", tmpfs=("/tmp",), setup=()):
        if mode not in self.MODES:
            raise ValueError("unknown sshd mode: %r" % (mode,))
        self.mode = mode
        self.password = password
        self.tmpfs = tuple(tmpfs)
        self.setup = tuple(setup)

    @property
    def keys(self):
        return ALL_KEYS if self.mode in ("default", "keyboard-interactive") else ("rsa",)

    def config_lines(self):
        pam = self.mode == "keyboard-interactive"
        lines = [
            "PidFile none",
            "PermitRootLogin yes",
            "StrictModes no",
            "PubkeyAuthentication no",
            "AuthorizedKeysFile none",
            "UsePAM %s" % ("yes" if pam else "no"),
            "PasswordAuthentication %s" % ("no" if pam else "yes"),
            "KbdInteractiveAuthentication %s" % ("yes" if pam else "no"),
            "PrintMotd no",
            "PrintLastLog no",
            "UseDNS no",
            "LogLevel DEBUG",
        ]
        if self.mode in ("legacy", "group1"):
            kex = "diffie-hellman-group14-sha1" if self.mode == "legacy" else "diffie-hellman-group1-sha1"
            lines += ["HostKeyAlgorithms ssh-rsa", "KexAlgorithms " + kex, "Ciphers aes128-cbc", "MACs hmac-sha1"]
        return lines


class RecordingSSH:
    """An SSH server on port 22 with an ECDSA host key of its own that refuses
    every login and writes each password offered to it to its log, one line
    each: "password attempt user=<user> password=<password as JSON>". Stands
    for a host that should never see a saved password.

    With `questions` (keyboard-interactive rounds, each a list of (prompt,
    echo) pairs) it offers keyboard-interactive only, asks the rounds in turn
    (the last one over and over) and logs each answer it gets:
    "answer round=<n> answer=<answer as JSON>"."""

    def __init__(self, questions=None):
        self.questions = questions


class Silent:
    """Accepts connections on port 22 and never sends a byte."""


class Garbage:
    """Accepts connections on port 22 and sends `data` (another protocol), then
    keeps the connection open, or closes it when `close` is true."""

    def __init__(self, data=b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", close=False):
        self.data = data
        self.close = close


class EndlessBanner:
    """Accepts connections on port 22 and sends an identification line that
    never ends: `prefix`, then `chunk` over and over, one every `interval`
    seconds (0: as fast as the other side reads), until the other side closes."""

    def __init__(self, prefix=b"SSH-2.0-", chunk=b"x" * 64, interval=0.0):
        self.prefix = prefix
        self.chunk = chunk
        self.interval = interval


class Relay:
    """A relay on the path at its own address: connection n goes to the n-th
    of `to` (or the last); with `reset_odd`, connections 1, 3, 5, ... are
    reset once the client sends its key exchange, as a flaky link or an
    attacker would (each dial's first try, when every dial tries twice)."""

    def __init__(self, to, reset_odd=False):
        self.to = list(to)
        self.reset_odd = reset_odd


class Refuse:
    """The address is up, nothing listens: connections are refused at once."""


# ---- the lab ---------------------------------------------------------------------


def _run(argv, check=True, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    proc = subprocess.run(argv, text=True, **kw)
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), proc.returncode, proc.stderr.strip()))
    return proc


# Each run's mark: which process made a tag's namespaces, in which PID
# namespace, started when. Only what a mark shows to be dead is ever removed.
MARKS_DIR = "/run/lumora-lab"


def _pid_namespace(pid="self"):
    try:
        return os.readlink("/proc/%s/ns/pid" % pid)
    except OSError:
        return None


def _start_time(pid="self"):
    """The process's start time in clock ticks since boot (tells a reused PID
    from the process that had it), or None when there is no such process."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def _mark(tag):
    """Records that this process owns the namespaces and links of `tag`."""
    os.makedirs(MARKS_DIR, exist_ok=True)
    with open(os.path.join(MARKS_DIR, tag), "w") as f:
        json.dump({"pid": os.getpid(), "pidns": _pid_namespace(), "start": _start_time()}, f)


def _unmark(tag):
    try:
        os.unlink(os.path.join(MARKS_DIR, tag))
    except FileNotFoundError:
        pass


def _owner_gone(tag):
    """Whether the run that made `tag` is known to be gone: its mark names this
    PID namespace and no process of that PID and start time is left. A tag
    without a mark, or made in another PID namespace (whose processes this one
    cannot see), is someone else's: never gone."""
    try:
        with open(os.path.join(MARKS_DIR, tag)) as f:
            mark = json.load(f)
    except (OSError, ValueError):
        return False
    if mark.get("pidns") != _pid_namespace():
        return False
    return _start_time(mark.get("pid")) != mark.get("start")


def _kill_netns_pids(ns):
    proc = _run(["ip", "netns", "pids", ns], check=False)
    for word in proc.stdout.split():
        try:
            os.kill(int(word), signal.SIGKILL)
        except (ValueError, ProcessLookupError):
            pass


def remove_stale():
    """Removes namespaces and veth ends left by lab runs whose process is gone
    (a run killed with SIGKILL cannot clean up after itself), as their marks
    show; another run's, and any without a mark, are left alone."""
    gone = set()

    def stale(name):
        m = _NAME.match(name)
        if not m:
            return False
        tag = name[:-1]
        if tag in gone or _owner_gone(tag):
            gone.add(tag)
            return True
        return False

    listing = _run(["ip", "netns", "list"], check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if stale(name):
            _kill_netns_pids(name)
            _run(["ip", "netns", "del", name], check=False)
    links = _run(["ip", "-o", "link", "show"], check=False).stdout
    for line in links.splitlines():
        parts = line.split(":")
        if len(parts) < 2:
            continue
        name = parts[1].strip().split("@")[0]
        if stale(name):
            _run(["ip", "link", "del", name], check=False)
    for tag in gone:
        _unmark(tag)


def exit_if_unavailable():
    """Exits with 77 (skipped) when this machine cannot make network namespaces."""
    reason = unavailable_reason()
    if reason:
        print("SKIP: lab unavailable: " + reason, flush=True)
        sys.exit(SKIP)


def unavailable_reason():
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if shutil.which("ip") is None:
        return "no `ip` command"
    name = "lm%dn999d" % os.getpid()
    proc = _run(["ip", "netns", "add", name], check=False)
    if proc.returncode != 0:
        return "ip netns add: " + proc.stderr.strip()
    _run(["ip", "netns", "del", name], check=False)
    proc = _run(["unshare", "--mount", "--propagation", "private", "true"], check=False)
    if proc.returncode != 0:
        return "unshare --mount: " + proc.stderr.strip()
    return None


class Helper:
    """A helper process started in the desktop namespace."""

    def __init__(self, proc, url, config_home, log_path):
        self.proc = proc
        self.url = url
        self.config_home = config_home
        self.log_path = log_path

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        Lab._stop(self.proc)


class Lab:
    """The two namespaces and whatever runs in them; use as a context manager."""

    def __init__(self, hosts=None, workdir=None, keep=False):
        global _counter
        _counter += 1
        self.hosts = dict(hosts) if hosts is not None else {GATEWAY_IP: Dropbear()}
        if GATEWAY_IP not in self.hosts:
            self.hosts[GATEWAY_IP] = Refuse()
        tag = "lm%dn%d" % (os.getpid(), _counter)
        self.tag = tag
        self.desktop = tag + "d"
        self.router = tag + "r"
        self.keep = keep
        self._workdir_arg = workdir
        self.workdir = None
        self._procs = []  # every process started, stopped by PID on exit
        self._logs_of = {}  # process -> its log file
        self._made = []  # namespaces made
        self._keyfiles = {}  # (ip, kind) -> private key path
        self.logs = {}  # ip -> log file of the server at that address
        self.servers = {}  # ip -> the process (Popen) that serves that address
        self._lock = threading.Lock()
        self._helpers = {}  # listen address -> the helper started there last

    # -- set-up and tear-down

    def __enter__(self):
        reason = unavailable_reason()
        if reason:
            raise LabUnavailable(reason)
        if threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) in (
            signal.SIG_DFL,
            None,
        ):
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
        remove_stale()
        # Outside /tmp: the router mounts a tmpfs there, and its keys live here.
        self.workdir = self._workdir_arg or tempfile.mkdtemp(prefix="lumora-lab-", dir="/var/tmp")
        os.chmod(self.workdir, 0o755)
        try:
            self._make_network()
            for ip, host in self.hosts.items():
                self._start_host(ip, host)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for proc in reversed(self._procs):
            self._stop(proc)
        self._procs.clear()
        for ns in self._made:
            _kill_netns_pids(ns)
            _run(["ip", "netns", "del", ns], check=False)
        self._made.clear()
        # A veth pair that never reached the namespaces.
        for end in (self.desktop, self.router):
            if os.path.exists("/sys/class/net/" + end):
                _run(["ip", "link", "del", end], check=False)
        _unmark(self.tag)
        if self.workdir and not self.keep and not self._workdir_arg:
            shutil.rmtree(self.workdir, ignore_errors=True)

    @staticmethod
    def _stop(proc):
        stop_process(proc)

    def _make_network(self):
        _mark(self.tag)
        for ns in (self.desktop, self.router):
            _run(["ip", "netns", "add", ns])
            self._made.append(ns)
        _run(["ip", "link", "add", self.desktop, "type", "veth", "peer", "name", self.router])
        _run(["ip", "link", "set", self.desktop, "netns", self.desktop])
        _run(["ip", "link", "set", self.router, "netns", self.router])
        d = ["ip", "netns", "exec", self.desktop]
        r = ["ip", "netns", "exec", self.router]
        _run(d + ["ip", "link", "set", "lo", "up"])
        _run(r + ["ip", "link", "set", "lo", "up"])
        _run(d + ["ip", "addr", "add", DESKTOP_IP + "/24", "dev", self.desktop])
        _run(r + ["ip", "addr", "add", GATEWAY_IP + "/24", "dev", self.router])
        for ip in self.hosts:
            if ip != GATEWAY_IP:
                _run(r + ["ip", "addr", "add", ip + "/32", "dev", self.router])
        _run(d + ["ip", "link", "set", self.desktop, "up"])
        _run(r + ["ip", "link", "set", self.router, "up"])
        _run(d + ["ip", "route", "add", "default", "via", GATEWAY_IP])
        # No forwarding in the router: whatever is not for one of its
        # addresses is dropped there.
        _run(r + ["sysctl", "-q", "-w", "net.ipv4.ip_forward=0"])

    def _start_host(self, ip, host):
        if isinstance(host, Refuse):
            return
        log_path = os.path.join(self.workdir, "host-%s.log" % ip)
        self.logs[ip] = log_path
        if isinstance(host, Dropbear):
            self.servers[ip] = self._start_dropbear(ip, host, log_path)
        elif isinstance(host, OpenSSH):
            self.servers[ip] = self._start_sshd(ip, host, log_path)
        elif isinstance(host, RecordingSSH):
            key = os.path.join(self.workdir, "recorder-%s-ecdsa" % ip)
            _run(["ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", key])
            self._keyfiles[(ip, "ecdsa")] = key
            argv = labkit_argv("recorder", "--addr", ip, "--key", key, python=_paramiko_python())
            if host.questions:
                argv += ["--questions", json.dumps(host.questions)]
            self.servers[ip] = self._spawn(self.router, argv, log_path)
        elif isinstance(host, Relay):
            argv = labkit_argv("relay", "--addr", ip)
            for target in host.to:
                argv += ["--to", target]
            if host.reset_odd:
                argv += ["--reset-odd"]
            self.servers[ip] = self._spawn(self.router, argv, log_path)
            self._wait_log_line(log_path, "listening")
            return
        elif isinstance(host, (Silent, Garbage, EndlessBanner)):
            argv = labkit_argv("peer", "--addr", ip)
            if isinstance(host, Garbage):
                argv += ["--send", host.data.hex()] + (["--close"] if host.close else [])
            if isinstance(host, EndlessBanner):
                argv += ["--send", host.prefix.hex(), "--repeat", host.chunk.hex(), "--interval", str(host.interval)]
            self.servers[ip] = self._spawn(self.router, argv, log_path)
        else:
            raise TypeError("unknown host kind: %r" % (host,))
        self._wait_port(ip, 22)

    def _wait_log_line(self, log_path, line, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(log_path) and line in open(log_path, errors="replace").read().splitlines():
                return
            time.sleep(0.05)
        raise RuntimeError("no %r in %s" % (line, log_path))

    def replace_host(self, ip, host):
        """Puts another host at `ip` (as when a router is reset, or swapped for
        another device): the server there is stopped by its PID and `host`
        starts in its place, logging to the same file."""
        old = self.servers.pop(ip, None)
        if old is not None:
            self._stop(old)
        self.hosts[ip] = host
        self._start_host(ip, host)

    def _start_dropbear(self, ip, host, log_path):
        hostdir = os.path.join(self.workdir, "router-" + ip)
        os.makedirs(hostdir)
        keyargs = []
        for kind in host.keys:
            if host.keys_of is not None:
                path = self._keyfiles[(host.keys_of, kind)]
            else:
                path = os.path.join(hostdir, "dropbear_%s_host_key" % kind)
                _run(["dropbearkey", "-t", kind, "-f", path])
            self._keyfiles[(ip, kind)] = path
            keyargs += ["-r", path]
        shadow = _private_shadow(hostdir, host.password)

        q = _shell_quote
        steps = ["mount --bind %s /etc/shadow" % q(shadow)]
        steps += ["mount -t tmpfs tmpfs %s" % q(d) for d in host.tmpfs]
        steps += ["mount --bind %s %s" % (q(src), q(dst)) for src, dst in host.binds]
        steps += ["mount --bind /dev/null %s" % q(f) for f in _root_startup_files()]
        steps += list(host.setup)
        steps.append("exec dropbear -F -E -p %s %s" % (q(ip + ":22"), " ".join(q(a) for a in keyargs)))
        script = "set -e\n" + "\n".join(steps) + "\n"
        return self._spawn(self.router, ["unshare", "--mount", "--propagation", "private", "sh", "-c", script], log_path)

    def _start_sshd(self, ip, host, log_path):
        hostdir = os.path.join(self.workdir, "router-" + ip)
        os.makedirs(hostdir)
        config = ["ListenAddress %s:22" % ip]
        for kind in host.keys:
            path = os.path.join(hostdir, "ssh_host_%s_key" % kind)
            _run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path])
            self._keyfiles[(ip, kind)] = path
            config.append("HostKey " + path)
        config += host.config_lines()
        config_path = os.path.join(hostdir, "sshd_config")
        with open(config_path, "w", encoding="utf-8") as f:
            f.write("\n".join(config) + "\n")
        # PAM for the keyboard-interactive mode: the password against the
        # private shadow, nothing else (no login records, no limits).
        pam_path = os.path.join(hostdir, "pam-sshd")
        with open(pam_path, "w", encoding="utf-8") as f:
            f.write("auth required pam_unix.so\naccount required pam_unix.so\n"
                    "session required pam_permit.so\npassword required pam_deny.so\n")
        shadow = _private_shadow(hostdir, host.password)

        q = _shell_quote
        steps = ["mount --bind %s /etc/shadow" % q(shadow)]
        steps += ["mount --bind %s /etc/pam.d/sshd" % q(pam_path)]
        steps += ["mount -t tmpfs tmpfs %s" % q(d) for d in host.tmpfs]
        steps += ["mount --bind /dev/null %s" % q(f) for f in _root_startup_files()]
        # sshd's privilege separation folder, as its service would make it.
        steps += ["mkdir -p /run/sshd", "chmod 755 /run/sshd"]
        steps += list(host.setup)
        # Its log to the lab's log file: with -e, a session's own debug lines
        # would go into the commands' standard error.
        steps.append("exec /usr/sbin/sshd -D -E %s -f %s" % (q(log_path), q(config_path)))
        script = "set -e\n" + "\n".join(steps) + "\n"
        return self._spawn(self.router, ["unshare", "--mount", "--propagation", "private", "sh", "-c", script], log_path)

    def env_in(self, ns, env=None):
        """This process's environment with `env` for a program in namespace
        `ns`. Programs that must never run outside the lab compare
        LUMORA_LAB_NETNS with /proc/self/ns/net."""
        full_env = dict(os.environ, LUMORA_LAB_NETNS=self.netns_id(ns))
        full_env.update(env or {})
        return full_env

    def _spawn(self, ns, argv, log_path, env=None, stdout=None):
        full_env = self.env_in(ns, env)
        log = open(log_path, "ab")
        try:
            proc = subprocess.Popen(
                ["ip", "netns", "exec", ns] + list(argv),
                stdin=subprocess.DEVNULL,
                stdout=stdout if stdout is not None else log,
                stderr=log,
                env=full_env,
                start_new_session=True,
            )
        finally:
            log.close()
        self._procs.append(proc)
        self._logs_of[proc] = log_path
        return proc

    def _wait_port(self, ip, port, timeout=20.0):
        code = (
            "import socket,sys,time\n"
            "end=time.time()+%f\n"
            "while time.time()<end:\n"
            "  s=socket.socket();s.settimeout(1)\n"
            "  try:\n"
            "    s.connect((%r,%d));s.close();sys.exit(0)\n"
            "  except OSError:\n"
            "    s.close();time.sleep(0.05)\n"
            "sys.exit(1)\n" % (timeout, ip, port)
        )
        # From the router namespace itself, so that nothing waits on the veth.
        proc = _run(["ip", "netns", "exec", self.router, sys.executable, "-c", code], check=False)
        if proc.returncode != 0:
            log = self.logs.get(ip)
            detail = open(log, errors="replace").read() if log and os.path.exists(log) else ""
            raise RuntimeError("nothing listens on %s:%d in the lab router: %s" % (ip, port, detail))

    # -- facts about the routers

    def key_file(self, ip, kind):
        return self._keyfiles[(ip, kind)]

    def fingerprint(self, ip, kind):
        """The key's fingerprint as `ssh-keygen -lf` prints it."""
        if isinstance(self.hosts.get(ip), (RecordingSSH, OpenSSH)):
            return _run(["ssh-keygen", "-lf", self.key_file(ip, kind)]).stdout.split()[1]
        public = _run(["dropbearkey", "-y", "-f", self.key_file(ip, kind)]).stdout
        line = next(l for l in public.splitlines() if l.startswith(("ssh-", "ecdsa-")))
        pub_path = os.path.join(self.workdir, "pub-%s-%s" % (ip, kind))
        with open(pub_path, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        return _run(["ssh-keygen", "-lf", pub_path]).stdout.split()[1]

    def log(self, ip):
        with open(self.logs[ip], encoding="utf-8", errors="replace") as f:
            return f.read()

    # -- running things in the namespaces

    def run_in_desktop(self, argv, env=None, timeout=300, input=None):
        """Runs a command in the desktop namespace; gives the CompletedProcess."""
        return self._run_in(self.desktop, argv, env, timeout, input)

    def run_in_router(self, argv, env=None, timeout=300, input=None):
        return self._run_in(self.router, argv, env, timeout, input)

    def netns_id(self, ns):
        """The namespace as /proc/self/ns/net names it, e.g. "net:[4026532307]"."""
        return "net:[%d]" % os.stat("/run/netns/" + ns).st_ino

    def _run_in(self, ns, argv, env, timeout, input):
        return subprocess.run(
            ["ip", "netns", "exec", ns] + list(argv),
            env=self.env_in(ns, env),
            input=input,
            text=True,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=timeout,
        )

    def spawn_in_desktop(self, argv, env=None, log_name="desktop"):
        """Starts a long-running command in the desktop namespace; it is stopped
        when the lab closes. Its output goes to a log file in the work folder."""
        return self._spawn(self.desktop, argv, self._new_log(log_name), env=env)

    def _new_log(self, name):
        with self._lock:
            n = len(self._procs)
        return os.path.join(self.workdir, "%s-%d.log" % (name, n))

    def serve_directory(self, path, port=3000):
        """Serves `path` over HTTP from the desktop at http://192.168.1.2:<port>."""
        argv = [sys.executable, "-m", "http.server", "--bind", DESKTOP_IP, "--directory", path, str(port)]
        proc = self.spawn_in_desktop(argv, log_name="panel")
        self.wait_for_desktop_port(proc, port, "the panel origin")
        return proc

    def wait_for_desktop_port(self, proc, port, what, host=DESKTOP_IP):
        """Waits until `proc`, started in the desktop namespace, accepts
        connections on `host`:`port` (DESKTOP_IP by default). A loaded machine can take a while to
        start Python; a server that died at once is reported with its own words."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            if self.run_in_desktop([sys.executable, "-c", _CONNECT_ONCE % (host, port)]).returncode == 0:
                return
            time.sleep(0.1)
        with open(self._logs_of[proc], errors="replace") as log:
            raise RuntimeError("%s did not start: %s" % (what, log.read()[-2000:]))

    def start_keyring(self, password="lab-keyring-pass", timeout=30):
        """A private session bus and an unlocked gnome-keyring (the Secret
        Service) on it, both in the desktop namespace; gives the environment
        that a helper needs to reach them."""
        home = tempfile.mkdtemp(prefix="keyring-", dir=self.workdir)
        for d in ("data", "runtime"):
            os.makedirs(os.path.join(home, d), mode=0o700)
        bus_path = os.path.join(home, "bus")
        env = {
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus_path,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        }
        self.spawn_in_desktop(["dbus-daemon", "--session", "--nofork", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]],
                              log_name="dbus")
        daemon = "printf %s " + _shell_quote(password) + " | exec gnome-keyring-daemon --foreground --unlock --components=secrets"
        ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
               "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
        deadline = time.time() + timeout
        started = False
        while time.time() < deadline:
            if not os.path.exists(bus_path):
                time.sleep(0.1)
                continue
            if not started:
                self.spawn_in_desktop(["sh", "-c", daemon], env=env, log_name="keyring")
                started = True
            if "boolean true" in self.run_in_desktop(ask, env=env).stdout:
                return env
            time.sleep(0.1)
        raise RuntimeError("the keyring did not start")

    def start_helper(self, binary, env=None, state=None, addr="127.0.0.1:38471", config_home=None):
        """Starts the helper in the desktop namespace with a fresh config folder
        (or `config_home`, as an earlier helper left it) and waits until it
        answers. `state` maps addresses to pinned fingerprints (or to a pair of
        fingerprint and key type) and is written as the state file before
        start. A helper that this lab started earlier on
        the same address is stopped first."""
        earlier = self._helpers.pop(addr, None)
        if earlier is not None:
            earlier.stop()
        with self._lock:
            n = len(self._procs)
        config_home = config_home or os.path.join(self.workdir, "config-%d" % n)
        data_dir = os.path.join(config_home, "lumora-install-helper")
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        if state is not None:
            hosts = {}
            for ip, pin in state.items():
                fp, key_type = pin if isinstance(pin, tuple) else (pin, None)
                hosts[ip] = {"fingerprint": fp, "trustedAt": "2026-01-01T00:00:00Z"}
                if key_type:
                    hosts[ip]["keyType"] = key_type
            with open(os.path.join(data_dir, "helper-state.json"), "w", encoding="utf-8") as f:
                json.dump({"credentialProfiles": None, "trustedHosts": hosts}, f)
        full_env = {
            "XDG_CONFIG_HOME": config_home,
            "HOME": config_home,
            "LUMORA_INSTALL_HELPER_ADDR": addr,
        }
        if env:
            full_env.update(env)
        log_path = self._new_log("helper")
        proc = self._spawn(self.desktop, [binary], log_path, env=full_env)
        url = "http://" + addr
        helper = Helper(proc, url, config_home, log_path)
        self._helpers[addr] = helper
        deadline = time.time() + 30
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("the helper exited (%d): %s" % (proc.returncode, helper.output()))
            reply = self.http("GET", url + "/health", headers={"Origin": PANEL_ORIGIN}, timeout=5)
            if reply["status"] != 0:
                return helper
            time.sleep(0.1)
        raise RuntimeError("the helper did not answer: " + helper.output())

    def http(self, method, url, headers=None, body=None, timeout=120):
        """One HTTP request made from the desktop namespace. Gives a dict with
        status (0 when no connection), headers (lower-case names) and body."""
        argv = labkit_argv("http", method, url, "--timeout", str(timeout))
        for name, value in (headers or {}).items():
            argv += ["--header", "%s: %s" % (name, value)]
        if body is not None:
            argv += ["--body", body]
        proc = self.run_in_desktop(argv, timeout=timeout + 30)
        if proc.returncode != 0:
            raise RuntimeError("http client failed: " + proc.stderr)
        return json.loads(proc.stdout)


def stop_process(proc):
    """Stops one process that the lab (or its user) started, by its PID."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _private_shadow(hostdir, password):
    """A copy of /etc/shadow in `hostdir` with root's password set to
    `password`, for a router's mount namespace."""
    shadow = os.path.join(hostdir, "shadow")
    hashed = _run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n").stdout.strip()
    with open("/etc/shadow", encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not any(line.startswith("root:") for line in lines):
        lines.insert(0, "root:*:19000:0:99999:7:::")
    out = []
    for line in lines:
        if line.startswith("root:"):
            fields = line.split(":")
            fields[1] = hashed
            line = ":".join(fields)
        out.append(line)
    with open(shadow, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    os.chmod(shadow, 0o600)
    return shadow


def _root_startup_files():
    """This machine's start-up files of root's shell. Bash reads ~/.bashrc
    when an SSH server starts it, so without this every command on the lab
    router would run whatever the machine's root has there (a version
    manager's rehash takes a machine-wide lock: concurrent commands queue on
    it, and one left behind by a killed session stalls every later command
    for a minute). The router runs without them, as a router would."""
    home = os.path.expanduser("~root")
    names = (".bashrc", ".bash_profile", ".bash_login", ".profile")
    return [os.path.join(home, n) for n in names if os.path.isfile(os.path.join(home, n))]


def labkit_argv(*args, python=None):
    """The command line of one of this package's small programs
    (`python3 -m labkit ARGS`), for running inside a namespace wherever the
    caller's folder is."""
    return ["env", "PYTHONPATH=" + LAB_DIR, python or sys.executable, "-m", "labkit"] + list(args)


def _paramiko_python():
    """An interpreter that has paramiko (Debian's python3-paramiko): this one,
    or the system's when this one is another build."""
    if subprocess.run([sys.executable, "-c", "import paramiko"], capture_output=True).returncode == 0:
        return sys.executable
    return "/usr/bin/python3"


def _shell_quote(text):
    return "'" + str(text).replace("'", "'\\''") + "'"
