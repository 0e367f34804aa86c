#!/usr/bin/env python3
"""The helper beside its floors, two builds in one run (rounds alternate):

  throughput  /health keep-alive with wrk (-t2 -c50 -d10s): requests/s and the
              server's CPU per request (user + system, all its threads and
              processes), for each build's helper, nginx (worker_processes
              auto) serving the same bytes, and bench/fixed_reply_server (the
              transport's least: parse, one fixed reply); then each helper's
              RSS one second after its run (its tokens at their cap)
  fanout      event to the client's socket, median and p99, at 100 and 1,000
              streams: each build's bench/sse_latency beside bench/fanout_floor
              (a bare loop, one plain send per socket per event)
  idle        wakeups of a helper with no connection open: context switches of
              all its threads over a minute, both builds side by side

A benchmark, not a test: it prints figures and asserts nothing. Run as root: it
re-runs itself in a network namespace of its own with only loopback up.

  bench/floor.py --before OLD_BUILD --after NEW_BUILD [--rounds 3] [section...]
"""
import argparse
import http.client
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from labkit import stop_process

ORIGIN = "http://localhost:3000"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)


stop = stop_process  # labkit's: by its PID, terminate, then kill


class Helper:
    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="floor-bench-")
        self.port = free_port()
        env = {"XDG_CONFIG_HOME": self.dir, "LUMORA_INSTALL_HELPER_ADDR": f"127.0.0.1:{self.port}",
               "LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN, "PATH": os.environ.get("PATH", "")}
        binary = os.path.join(build, "apps/install-helper/lumora-install-helper")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    def __init__(self, body):
        self.dir = tempfile.mkdtemp(prefix="floor-bench-nginx-")
        self.port = free_port()
        fixed = body.rstrip("\n").replace("'", "")
        conf = f"""daemon off; worker_processes auto; pid {self.dir}/nginx.pid; error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; server {{ listen 127.0.0.1:{self.port};
  location /health {{ default_type "application/json; charset=utf-8"; return 200 '{fixed}\n'; }} }} }}
"""
        with open(f"{self.dir}/nginx.conf", "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", f"{self.dir}/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def pids(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [self.proc.pid] + [int(p) for p in f.read().split()]
        except OSError:
            return [self.proc.pid]

    def stop(self):
        stop(self.proc)  # SIGTERM: the master stops its workers
        shutil.rmtree(self.dir, ignore_errors=True)


class FixedReply:
    def __init__(self, build, body):
        self.dir = tempfile.mkdtemp(prefix="floor-bench-fixed-")
        with open(f"{self.dir}/body", "w") as f:
            f.write(body)
        self.proc = subprocess.Popen([os.path.join(build, "bench/fixed_reply_server"), f"{self.dir}/body"],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split("=")[1])
        wait_port(self.port)

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def health_body(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/health", headers={"Origin": ORIGIN})
    body = c.getresponse().read().decode()
    c.close()
    return body


def wrk(port, seconds):
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", "-H", f"Origin: {ORIGIN}",
                          f"http://127.0.0.1:{port}/health"], capture_output=True, text=True).stdout
    rps, total = float("nan"), 0
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "requests in" in line:
            total = int(line.split()[0])
    return rps, total


def run_wrk(server, seconds):
    before = cpu_ticks(server.pids())
    rps, total = wrk(server.port, seconds)
    ticks = cpu_ticks(server.pids()) - before
    return rps, (ticks / CLK_TCK) * 1e6 / max(total, 1)


def section_throughput(args):
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("throughput: wrk or nginx missing (scripts/install-deps.sh)")
        return
    probe = Helper(args.after)
    body = health_body(probe.port)
    probe.stop()
    names = ["before", "after", "nginx", "fixed reply"]
    figures = {n: [] for n in names}
    rss = {"before": [], "after": []}
    for r in range(args.rounds):
        for name in names:
            if name in rss:
                server = Helper(args.before if name == "before" else args.after)
            elif name == "nginx":
                server = Nginx(body)
            else:
                server = FixedReply(args.after, body)
            try:
                rps, us = run_wrk(server, args.seconds)
                figures[name].append((rps, us))
                line = f"round {r + 1} {name:12s} {rps:9.0f} req/s  {us:5.1f} us CPU/request"
                if name in rss:
                    time.sleep(1)
                    rss[name].append(status_field(server.proc.pid, "VmRSS"))
                    line += f"  RSS 1 s after {rss[name][-1] / 1024:.1f} MiB"
                print(line, flush=True)
            finally:
                server.stop()
    print(f"/health, {len(body)}-byte body, wrk -t2 -c50 -d{args.seconds}s, {args.rounds} alternating rounds:")
    for name in names:
        rps = [f[0] for f in figures[name]]
        us = [f[1] for f in figures[name]]
        ratios = [f[0] / n[0] for f, n in zip(figures[name], figures["nginx"])]
        floors = [f[0] / n[0] for f, n in zip(figures[name], figures["fixed reply"])]
        line = (f"  {name:12s} {min(rps):7.0f}-{max(rps):7.0f} req/s  {min(ratios):.2f}-{max(ratios):.2f}x nginx  "
                f"{min(floors):.2f}-{max(floors):.2f}x fixed reply  {statistics.median(us):5.1f} us CPU/request")
        if name in rss:
            line += f"  RSS after wrk {min(rss[name]) / 1024:.1f}-{max(rss[name]) / 1024:.1f} MiB"
        print(line, flush=True)


def parse_latency(out):
    found = {}
    for line in out.splitlines():
        if not line.startswith("streams="):
            continue
        parts = dict(p.split("=", 1) for p in line.replace("= ", "=").split() if "=" in p)
        median = float(line.split("median=")[1].split()[0]) / 1000
        p99 = float(line.split("p99=")[1].split()[0]) / 1000
        found[int(parts["streams"])] = (median, p99)
    return found


def section_fanout(args):
    programs = {"before": [os.path.join(args.before, "bench/sse_latency")],
                "after": [os.path.join(args.after, "bench/sse_latency")],
                "floor": [os.path.join(args.after, "bench/fanout_floor")]}
    results = {n: [] for n in programs}
    for r in range(args.rounds):
        for name, cmd in programs.items():
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
            results[name].append(parse_latency(out))
            got = results[name][-1]
            print(f"round {r + 1} {name:7s} " + "  ".join(
                f"{n} streams {m:.2f} / {p:.2f} ms" for n, (m, p) in sorted(got.items()) if n >= 100), flush=True)
    print(f"event to the client's socket, median / p99, {args.rounds} alternating rounds:")
    for streams in (100, 1000):
        for name in programs:
            rows = [r[streams] for r in results[name] if streams in r]
            if not rows:
                continue
            p99 = [p for _, p in rows]
            floor = [p / f[streams][1] for (_, p), f in zip(rows, results["floor"]) if streams in f]
            print(f"  {streams:5d} streams {name:7s} median {min(m for m, _ in rows):.2f}-{max(m for m, _ in rows):.2f} ms"
                  f"  p99 {min(p99):.2f}-{max(p99):.2f} ms  p99 {min(floor):.2f}-{max(floor):.2f}x the floor",
                  flush=True)


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += status_field(f"{pid}/task/{task}", "voluntary_ctxt_switches")
            total += status_field(f"{pid}/task/{task}", "nonvoluntary_ctxt_switches")
        except OSError:
            pass
    return total


def section_idle(args):
    helpers = {"before": Helper(args.before), "after": Helper(args.after)}
    try:
        time.sleep(2)
        start = {n: switches(h.proc.pid) for n, h in helpers.items()}
        time.sleep(args.idle_seconds)
        for name, h in helpers.items():
            woke = switches(h.proc.pid) - start[name]
            print(f"idle, no connection: {name:7s} {woke * 60 / args.idle_seconds:.0f} wakeups a minute "
                  f"(context switches of its {len(os.listdir(f'/proc/{h.proc.pid}/task'))} threads over "
                  f"{args.idle_seconds} s)", flush=True)
    finally:
        for h in helpers.values():
            h.stop()


SECTIONS = {"throughput": section_throughput, "fanout": section_fanout, "idle": section_idle}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("sections", nargs="*", help=" ".join(SECTIONS))
    args = parser.parse_args()
    if any(s not in SECTIONS for s in args.sections):
        parser.error("sections: " + " ".join(SECTIONS))
    if os.environ.get("FLOOR_BENCH_INSIDE") != "1":
        env = dict(os.environ, FLOOR_BENCH_INSIDE="1")
        return subprocess.call(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                                sys.executable, *sys.argv], env=env)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args.before, args.after = os.path.abspath(args.before), os.path.abspath(args.after)
    print(f"before: {args.before}\nafter:  {args.after}\n(a machine of {os.cpu_count()} cores, shared with other work)")
    for name in args.sections or list(SECTIONS):
        SECTIONS[name](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
