#!/usr/bin/env python3
"""The helper's memory under a flood of connections. A benchmark and fault
script: it prints figures and judges no speed; it exits non-zero only when a
helper dies or stops answering /health after the flood.

Run as root from the repository, after a build (the default build is
optimised):

    sudo python3 bench/flood_rss.py --helper build/apps/install-helper/lumora-install-helper \\
        [--previous OLD_BINARY] [--connections 20000] [--memory-limit-mb 40]

Each helper runs alone in a private network namespace (loopback only) with a
fresh state directory. One client opens --connections connections to it as
fast as the kernel takes them and holds them; every second one then sends the
start of a request and no more (a client still sending its request). Printed
for each helper: the connections it holds, its RSS idle, while flooded and at
its peak, and whether /health answers during and after the flood. With
--memory-limit-mb the helper runs in a memory cgroup of that size (cgroup v2,
or v1's memory controller), as under a unit's memory limit: a helper killed
by it shows as "died".
"""

import argparse
import http.client
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

PORT = 38471
ORIGIN = "http://localhost:3000"


def in_private_network():
    """Re-runs this script in a network namespace of its own, loopback up."""
    if os.environ.get("FLOOD_RSS_INNER") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, FLOOD_RSS_INNER="1")
    sys.exit(subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode)


def status_kb(pid, field):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def health_answers():
    try:
        c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        c.request("GET", "/health", headers={"Origin": ORIGIN})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status
    except OSError as e:
        return type(e).__name__


class MemoryCgroup:
    """A memory cgroup of `limit_mb` for one process; removed on close."""

    def __init__(self, limit_mb):
        name = "lumora-flood-%d" % os.getpid()
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            self.path = os.path.join("/sys/fs/cgroup", name)
            os.mkdir(self.path)
            self._write("memory.max", str(limit_mb << 20))
            self._write("memory.swap.max", "0")
        else:
            self.path = os.path.join("/sys/fs/cgroup/memory", name)
            os.mkdir(self.path)
            self._write("memory.limit_in_bytes", str(limit_mb << 20))

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w", encoding="ascii") as f:
            f.write(value)

    def add(self, pid):
        self._write("cgroup.procs", str(pid))

    def close(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def hold(count):
    """A flooding client: opens `count` connections, every second one sends
    half a request; says "ready" and holds them until its input ends."""
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        held.append(s)
    time.sleep(1.0)
    for s in held[::2]:
        try:
            s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN.encode() + b"\r\n")
        except OSError:
            pass
    print("ready", flush=True)
    sys.stdin.read()


def flood(count):
    """Starts clients that hold `count` connections between them (a process
    holds at most 10,000: the descriptor limit may be no higher); gives them
    once every connection is open."""
    clients = []
    while count > 0:
        n = min(count, 10000)
        count -= n
        clients.append(subprocess.Popen([sys.executable, __file__, "--hold", str(n)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    for c in clients:
        c.stdout.readline()
    time.sleep(1.0)
    return clients


def release(clients):
    for c in clients:
        c.stdin.close()
        c.wait()


def measure(binary, connections, limit_mb):
    state = tempfile.mkdtemp(prefix="lumora-flood-")
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(XDG_CONFIG_HOME=state, LUMORA_INSTALL_HELPER_ADDR="127.0.0.1:%d" % PORT,
               LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN)
    group = MemoryCgroup(limit_mb) if limit_mb else None
    helper = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if group:
            group.add(helper.pid)
        helper.stdout.readline()  # the listening line
        idle = status_kb(helper.pid, "VmRSS")
        held = flood(connections)
        alive = helper.poll() is None
        row = {"idle": idle, "flooded": status_kb(helper.pid, "VmRSS") if alive else None,
               "held": descriptors(helper.pid) if alive else None,
               "during": health_answers() if alive else "died"}
        release(held)
        time.sleep(1.0)
        alive = helper.poll() is None
        row["peak"] = status_kb(helper.pid, "VmHWM") if alive else None
        row["after"] = health_answers() if alive else "died"
        return row
    finally:
        if helper.poll() is None:
            helper.kill()
        helper.wait()
        if group:
            group.close()
        subprocess.run(["rm", "-rf", state], check=False)


def mib(kb):
    return "-" if kb is None else "%.1f MiB" % (kb / 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--helper")
    parser.add_argument("--previous", help="an earlier build of the helper, measured beside it")
    parser.add_argument("--connections", type=int, default=20000)
    parser.add_argument("--memory-limit-mb", type=int, default=0)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.hold:
        return hold(args.hold)
    if not args.helper:
        parser.error("--helper is required")
    in_private_network()

    binaries = [("previous", args.previous)] if args.previous else []
    binaries.append(("this", args.helper))
    limit = " in a %d MB memory cgroup" % args.memory_limit_mb if args.memory_limit_mb else ""
    print("flood of %d connections, every second one sending half a request%s" % (args.connections, limit))
    print("%-9s %11s %9s %11s %11s %14s %14s" % ("helper", "RSS idle", "held fds", "RSS flooded",
                                               "RSS peak", "/health during", "/health after"))
    failed = False
    for name, binary in binaries:
        r = measure(os.path.abspath(binary), args.connections, args.memory_limit_mb)
        print("%-9s %11s %9s %11s %11s %14s %14s" % (name, mib(r["idle"]), r["held"] or "-", mib(r["flooded"]),
                                                   mib(r["peak"]), r["during"], r["after"]), flush=True)
        failed |= r["after"] != 200
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
