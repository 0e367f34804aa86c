#!/usr/bin/env python3
"""Figures of the helper's HTTP core, measured from outside against a built
helper binary, so that two builds (today's and an older one) can be compared
in the same run:

  memory      private (anonymous) memory after start and after one /health
  flood       10,000 idle and 100 trickling connections: /health latency while
              they are held, peak RSS, threads and descriptors before and after
  throughput  /health keep-alive requests per second (wrk) beside nginx serving
              a fixed reply of the same size
  soak        /health in a loop, then failed installs in a loop, each until
              the helper's cap is reached and then as long again: RSS at the
              half and at the end

A benchmark, not a test: it prints figures and asserts nothing. Run as root:
it re-runs itself in a network namespace of its own (loopback only), so that
an install can reach nothing and fails at once ("router not found").

  bench/core_bench.py build/apps/install-helper/lumora-install-helper [section...]
"""
import http.client
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import labkit
from labkit.page import page_request

ORIGIN = "http://localhost:3000"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Helper:
    """The helper binary on a loopback port, with a data directory of its own,
    and a page of ORIGIN talking to it."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="core-bench-")
        self.port = free_port()
        env = {"XDG_CONFIG_HOME": self.dir, "LUMORA_INSTALL_HELPER_ADDR": f"127.0.0.1:{self.port}",
               "LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS": ORIGIN, "PATH": os.environ.get("PATH", "")}
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.page = labkit.Page(f"http://127.0.0.1:{self.port}", origin=ORIGIN)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)

    def stop(self):
        labkit.stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    def status_field(self, name):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        return 0

    def anonymous_kib(self):
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def request(self, method, path, body=None, token=None, timeout=10):
        reply = self.page.call(method, path, token=token, body=body, timeout=timeout)
        return reply["status"], reply["body"]


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def section_memory(binary, label):
    h = Helper(binary)
    try:
        time.sleep(0.3)
        start = h.anonymous_kib()
        h.request("GET", "/health")
        time.sleep(0.1)
        after = h.anonymous_kib()
        print(f"[{label}] anonymous memory: {start} KiB after start, {after} KiB after one /health")
    finally:
        h.stop()


def section_flood(binary, label, idle_count=10000, trickling=100, seconds=8):
    h = Helper(binary)
    try:
        time.sleep(0.3)
        threads0, fds0 = h.threads(), h.fds()
        peak = [h.status_field("VmRSS")]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    peak[0] = max(peak[0], h.status_field("VmRSS"))
                except OSError:
                    pass
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        idle = []
        for _ in range(idle_count):
            try:
                idle.append(socket.create_connection(("127.0.0.1", h.port), timeout=5))
            except OSError:
                break
        slow = [socket.create_connection(("127.0.0.1", h.port), timeout=5) for _ in range(trickling)]
        head = b"GET /health HTTP/1.1\r\nHost: x\r\nOrigin: " + ORIGIN.encode() + b"\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"

        def trickle():
            i = 0
            while not stop.is_set() and i < len(head):
                for s in slow:
                    try:
                        s.send(head[i:i + 1])
                    except OSError:
                        pass
                i += 1
                time.sleep(0.5)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        held_threads = h.threads()
        latencies, failures = [], 0
        until = time.time() + seconds
        while time.time() < until:
            t = time.perf_counter()
            try:
                status, _ = h.request("GET", "/health", timeout=10)
                if status == 200:
                    latencies.append((time.perf_counter() - t) * 1000)
                else:
                    failures += 1
            except OSError:
                failures += 1
            time.sleep(0.04)
        stop.set()
        trickler.join()
        sampler.join()
        for s in idle + slow:
            s.close()
        time.sleep(3)
        print(f"[{label}] {len(idle)} idle + {trickling} trickling connections: /health p50 "
              f"{percentile(latencies, 0.5):.1f} ms, p99 {percentile(latencies, 0.99):.1f} ms, "
              f"{failures} failed of {len(latencies) + failures}; peak RSS {peak[0] / 1024:.1f} MiB; "
              f"threads {threads0} -> {held_threads} -> {h.threads()}, descriptors {fds0} -> {h.fds()} after")
    finally:
        h.stop()


def wrk(port, path, seconds=5, connections=50):
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "-H", f"Origin: {ORIGIN}",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return float("nan")


def section_throughput(binary, label):
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print(f"[{label}] throughput: wrk or nginx missing (scripts/install-deps.sh)")
        return
    h = Helper(binary)
    nginx_dir = tempfile.mkdtemp(prefix="core-bench-nginx-")
    nginx = None
    try:
        status, body = h.request("GET", "/health")
        port = free_port()
        fixed = body.rstrip("\n").replace("'", "")
        conf = f"""daemon off; worker_processes 1; pid {nginx_dir}/nginx.pid; error_log {nginx_dir}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; server {{ listen 127.0.0.1:{port};
  location /health {{ default_type "application/json; charset=utf-8"; return 200 '{fixed}\n'; }} }} }}
"""
        with open(f"{nginx_dir}/nginx.conf", "w") as f:
            f.write(conf)
        nginx = subprocess.Popen(["nginx", "-p", nginx_dir, "-c", f"{nginx_dir}/nginx.conf"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        helper_rps = wrk(h.port, "/health")
        nginx_rps = wrk(port, "/health")
        print(f"[{label}] /health keep-alive: {helper_rps:.0f} requests/s; nginx fixed reply of "
              f"{len(body)} bytes: {nginx_rps:.0f} requests/s; ratio {helper_rps / nginx_rps:.2f}")
    finally:
        if nginx:
            # SIGTERM first: the master stops its worker too (SIGKILL would orphan it).
            labkit.stop_process(nginx)
        shutil.rmtree(nginx_dir, ignore_errors=True)
        h.stop()


def section_soak(binary, label, health_calls=100000, installs=400):
    h = Helper(binary)
    try:
        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
        headers, _ = page_request(ORIGIN)
        marks = {}
        for i in range(1, health_calls + 1):
            c.request("GET", "/health", headers=headers)
            r = c.getresponse()
            r.read()
            if i in (health_calls // 2, health_calls):
                marks[i] = h.status_field("VmRSS")
        c.close()
        half, end = marks[health_calls // 2], marks[health_calls]
        print(f"[{label}] /health x{health_calls}: RSS {half / 1024:.1f} MiB at the half, {end / 1024:.1f} MiB at "
              f"the end (+{(end - half) / 1024:.1f} MiB in the second half)")
        token = h.page.token()
        done, refused, marks = 0, 0, {}
        while done < installs:
            status, _ = h.request("POST", "/install", body={"targetIp": "192.168.99.1"}, token=token)
            if status == 202:
                done += 1
                if done in (installs // 2, installs):
                    time.sleep(0.5)
                    marks[done] = h.status_field("VmRSS")
            else:
                refused += 1
                time.sleep(0.01)
        half, end = marks[installs // 2], marks[installs]
        print(f"[{label}] failed installs x{installs} ({refused} refused while the running cap was reached): RSS "
              f"{half / 1024:.1f} MiB at the half, {end / 1024:.1f} MiB at the end (+{(end - half) / 1024:.1f} MiB)")
    finally:
        h.stop()


SECTIONS = {"memory": section_memory, "flood": section_flood, "throughput": section_throughput, "soak": section_soak}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.environ.get("CORE_BENCH_INSIDE") != "1":
        env = dict(os.environ, CORE_BENCH_INSIDE="1")
        return subprocess.call(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                                sys.executable, *sys.argv], env=env)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = sys.argv[1]
    label = os.environ.get("CORE_BENCH_LABEL", os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(binary)))))))
    for name in sys.argv[2:] or list(SECTIONS):
        SECTIONS[name](binary, label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
