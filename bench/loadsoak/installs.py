"""Part 2 of load_soak.py: 20 installs at once against the lab router, all at
once and then with at most 2 before their login's outcome."""

import collections
import json
import threading
import time

from labkit import Page, is_last

from .common import (
    ORIGIN,
    PASSWORD,
    PREAUTH_GATE,
    ROUTER,
    ROUTER_PREAUTH_LIMIT,
    BenchFailure,
    _brief,
    check_alive,
    fmt_figures,
    helper_pid,
    lost_events,
    outcome,
    page_token,
    proc_figures,
    run_driver,
    sampler,
    spread,
)

# ---- part 2: 20 installs at once ------------------------------------------------------------


def drive_installs(base, count, gate):
    """In the desktop namespace: `count` pages start an install at the same
    moment and follow their streams; then each session is replayed. With
    `gate` > 0, at most `gate` runs are before their login's outcome at any
    time: a page waits for a slot before POST /install and frees it at the
    "ssh authenticated" event (or the run's last event)."""
    client = Page(base, ORIGIN)
    tokens = [page_token(client) for _ in range(count)]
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
            sid, _ = client.start_install({"targetIp": ROUTER, "password": PASSWORD}, tokens[i])
            stream = client.follow(sid, tokens[i], on_event=free if slots else None)
            status, events, early = stream.status, stream.events, stream.ended_early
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
            replay = client.follow(r["sid"], tokens[i]).events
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
