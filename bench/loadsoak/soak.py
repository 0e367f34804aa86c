"""Part 3 of load_soak.py: the soak, a compressed busy hour of a panel's
traffic against a fresh helper with a keyring, with the helper's RSS, threads
and descriptors over time and a verdict on whether they level off."""

import collections
import json
import random
import sys
import threading
import time

from labkit import Page, is_last

from .common import (
    ORIGIN,
    PASSWORD,
    PROFILE,
    QUIET_SECONDS,
    ROUTER,
    SCRIPT,
    SLOW_INSTALL,
    TOKEN_BYTES,
    BenchFailure,
    _brief,
    check_alive,
    fmt_figures,
    helper_pid,
    issued_tokens,
    lost_events,
    outcome,
    page_token,
    proc_figures,
    run_driver,
    sampler,
    session_bytes,
)

# ---- part 3: the soak --------------------------------------------------------------------------


def drive_soak(base, seconds, quiet):
    """In the desktop namespace: the soak's traffic for `seconds`; new
    installs stop `quiet` seconds before the end. Prints one JSON line per
    finished install session, one when the installs have stopped, and a
    summary at the end."""
    stop_at = time.monotonic() + seconds
    installs_until = stop_at - quiet
    t0 = time.monotonic()
    lock = threading.Lock()
    counts = collections.Counter()
    problems = []
    finished = []  # (session id, token, replayed backlog)
    profile_saved = threading.Event()
    page = Page(base, ORIGIN)

    def note(name, n=1):
        with lock:
            counts[name] += n

    def problem(text):
        with lock:
            problems.append(text)

    def running():
        return time.monotonic() < stop_at

    def health_loop():
        while running():
            token = page_token(page)
            if len(token) != 36:
                problem("odd token %r" % token)
            note("health")
            time.sleep(0.15)

    def scan_loop():
        token = page_token(page)
        while running():
            reply = page.scan(token)
            status, body = reply["status"], reply["body"]
            if status != 200:
                problem("scan gave %d" % status)
            else:
                reply = json.loads(body)
                if reply.get("recommendedTargetIp") != ROUTER:
                    problem("scan recommended %r" % reply.get("recommendedTargetIp"))
            note("scan")

    def install_loop(worker):
        n = 0
        while time.monotonic() < installs_until:
            n += 1
            kind = n % 10
            request = {"targetIp": ROUTER, "password": PASSWORD}
            if kind == 3:
                request = {"targetIp": ROUTER, "password": "wrong-" + PASSWORD}
            elif kind == 6:
                request = {"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True}
            elif kind in (1, 8) and profile_saved.is_set():
                request = {"targetIp": ROUTER, "credentialProfileId": PROFILE}
            token = page_token(page)
            sid, _ = page.start_install(request, token)
            note("install")
            leaver = None
            if n % 3 == worker % 3:
                # A second page that leaves after three events, while the run goes on.
                def leave():
                    page.follow(sid, token, stop_after=3)
                    note("streams left early")

                leaver = threading.Thread(target=leave)
                leaver.start()
            arrivals = []
            began = time.monotonic()
            stream = page.follow(sid, token, on_event=lambda e: arrivals.append(time.monotonic()))
            status, live, early = stream.status, stream.events, stream.ended_early
            took = time.monotonic() - began
            note("streams followed")
            if leaver:
                leaver.join()
            if status != 200 or early:
                problem("install stream: status %d, ended early %s" % (status, early))
                continue
            replay = page.follow(sid, token).events
            note("replays")
            lost = lost_events(live, replay)
            if lost:
                problem("LOST " + lost)
            result = outcome(live)
            note("outcome " + result)
            if request.get("saveProfile") and result == "completed":
                profile_saved.set()
            expected = "auth_failed" if kind == 3 else "completed"
            if result != expected:
                note("unexpected outcomes")
                print(json.dumps({"unexpected": result, "expected": expected,
                                  "tail": [_brief(e) for e in live[-3:]]}, ensure_ascii=False), flush=True)
            size = session_bytes(replay)
            touched = session_bytes(replay, touched_only=True)
            with lock:
                finished.append((sid, token, replay))
            gaps = [b - a for a, b in zip([began] + arrivals, arrivals)]
            slowest = max(range(len(gaps)), key=gaps.__getitem__) if gaps else 0
            line = {"t": time.monotonic() - t0, "session": sid, "events": len(replay), "bytes": size, "seconds": took,
                    "outcome": result, "tokens": issued_tokens(), "touched": touched}
            if took > SLOW_INSTALL:
                line["slow"] = {"gap": gaps[slowest], "before": live[slowest], "after": live[slowest - 1] if slowest else None}
            print(json.dumps(line, ensure_ascii=False), flush=True)

    def replay_loop():
        n = 0
        while running():
            with lock:
                pick = random.choice(finished) if finished else None
            if pick is None:
                time.sleep(0.2)
                continue
            sid, token, backlog = pick
            n += 1
            if n % 5 == 0:
                status = page.follow(sid, "f" * 36).status
                note("refused streams")
                if status != 401:
                    problem("a stream with a foreign token gave %d" % status)
                continue
            if n % 7 == 0:
                page.follow(sid, token, stop_after=1)
                note("streams left early")
                continue
            stream = page.follow(sid, token)
            status, events, early = stream.status, stream.events, stream.ended_early
            note("replays")
            if status != 200 or early or events != backlog:
                problem("replay of %s differs from its first replay" % sid)
            time.sleep(0.1)

    def holder():
        # A tab that keeps its stream open for the whole soak.
        token = page_token(page)
        sid, _ = page.start_install({"targetIp": ROUTER, "password": PASSWORD}, token)
        note("install")
        conn, resp = page.open_stream(sid, token, seconds + 120)
        n = 0
        while True:
            line = resp.readline()
            if line.startswith(b"data: "):
                n += 1
                if is_last(json.loads(line[6:])):
                    break
            if not line:
                problem("the held stream ended")
                break
        while running():
            time.sleep(0.5)
        conn.close()
        note("held streams")

    installers = [threading.Thread(target=install_loop, args=(w,)) for w in range(2)]
    threads = [threading.Thread(target=holder)]
    threads += [threading.Thread(target=health_loop), threading.Thread(target=scan_loop)]
    threads += installers + [threading.Thread(target=replay_loop)]

    def guarded(t):
        target = t._target  # noqa: SLF001

        def run(*a):
            try:
                target(*a)
            except Exception as e:  # noqa: BLE001 - reported
                problem("%s: %r" % (target.__name__, e))

        t._target = run  # noqa: SLF001

    for t in threads:
        guarded(t)
        t.start()
    for t in installers:
        t.join()
    print(json.dumps({"quiet": time.monotonic() - t0, "tokens": issued_tokens()}), flush=True)
    for t in threads:
        t.join()
    print(json.dumps({"summary": True, "seconds": time.monotonic() - t0, "counts": counts, "problems": problems,
                      "tokens": issued_tokens()}), flush=True)


def part_soak(args, the_lab, binary, pinned):
    print("== 3. soak: health/scan/install/events traffic for %d s (far more than a busy hour's worth), fresh helper with a keyring" % args.soak_seconds)
    keyring = the_lab.start_keyring()
    helper = the_lab.start_helper(
        binary,
        env=dict(keyring, LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS=ORIGIN),
        state={ROUTER: pinned},
        addr="127.0.0.1:38474",
    )
    pid = helper_pid(helper, binary)
    fresh = proc_figures(pid)
    # Warm-up: one of each kind, so that libraries' lazily made threads and
    # buffers (the keyring's bus connection, the SSH library) exist before the
    # starting figures are taken.
    warm = the_lab.run_in_desktop([sys.executable, SCRIPT, "warm-up", helper.url], timeout=120)
    if warm.returncode != 0:
        raise RuntimeError("warm-up failed: " + warm.stderr[-2000:])
    time.sleep(2.0)
    start = proc_figures(pid)
    print("   fresh:           " + fmt_figures(fresh))
    print("   start (idle):    " + fmt_figures(start) + "   after one warm-up install, scan and profile save")

    lock = threading.Lock()
    sessions = {"count": 0, "bytes": 0, "tokens": 0, "touched": 0}
    quiet = {}
    sessions_at_quiet = [0]
    marks = []  # (elapsed, figures, sessions so far, bytes kept by design so far)
    began = time.monotonic()
    next_print = [15.0]

    def on_line(obj):
        if "quiet" in obj:
            f = proc_figures(pid)
            quiet.update(t=obj["quiet"], figures=f, tokens=obj["tokens"])
            with lock:
                sessions_at_quiet[0] = sessions["count"]
            print("   t=%5.0f s        %s   new installs stop here" % (obj["quiet"], fmt_figures(f)), flush=True)
        if "unexpected" in obj:
            print("   note: an install ended %s where %s was expected; last events: %s"
                  % (obj["unexpected"], obj["expected"], " | ".join(obj["tail"])), flush=True)
        if "slow" in obj:
            slow = obj["slow"]
            print("   note: install %s took %.1f s (%s); longest wait %.1f s before %s, after %s"
                  % (obj["session"], obj["seconds"], obj["outcome"], slow["gap"], _brief(slow["before"]), _brief(slow["after"])),
                  flush=True)
        if "session" in obj:
            with lock:
                sessions["count"] += 1
                sessions["bytes"] += obj["bytes"]
                sessions["touched"] += obj["touched"]
                sessions["tokens"] = obj["tokens"]

    def on_sample(f):
        elapsed = time.monotonic() - began
        if elapsed >= next_print[0]:
            next_print[0] += 15.0
            with lock:
                mark = (elapsed, f, sessions["count"], sessions["bytes"] + sessions["tokens"] * TOKEN_BYTES)
            marks.append(mark)
            print("   t=%5.0f s        %s   sessions %4d" % (elapsed, fmt_figures(f), mark[2]), flush=True)

    with sampler(pid, every=0.5, on_sample=on_sample) as s:
        summary = run_driver(the_lab, ["drive-soak", helper.url, str(args.soak_seconds), str(QUIET_SECONDS)], on_line=on_line)
    check_alive(helper, "the soak")
    time.sleep(3.0)
    end = proc_figures(pid)
    check_alive(helper, "the soak")
    print("   end (idle, 3 s after the last request): " + fmt_figures(end) + "   sessions %d" % sessions["count"])
    counts = summary["counts"]
    print("   traffic in %.0f s: %s" % (summary["seconds"], ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("   peak while running: " + fmt_figures(s.peak))

    # The verdict. Sessions stay in memory with their backlogs for the life of
    # the process, and tokens for 30 minutes, by design; their estimated heap
    # is counted apart from the rest of the growth.
    sessions["tokens"] = summary["tokens"]
    n = max(1, sessions["count"])
    per_session = (sessions["touched"] / 1024.0 / n, sessions["bytes"] / 1024.0 / n)
    print(
        "   kept by design: %d sessions with their backlogs (~%.0f-%.0f KB each) and %d tokens (~%.2f KB each)"
        % (sessions["count"], per_session[0], per_session[1], sessions["tokens"], TOKEN_BYTES / 1024.0)
    )
    # Growth per new session over the second half of the installing phase,
    # past the allocator's and the libraries' first growth.
    later = [m for m in marks if quiet and quiet["t"] / 2.0 <= m[0] < quiet["t"]]
    if quiet and later and sessions_at_quiet[0] > later[0][2]:
        m = later[0]
        slope = (quiet["figures"]["rss_kb"] - m[1]["rss_kb"]) / float(sessions_at_quiet[0] - m[2])
        print(
            "   RSS while installing: start -> t=%.0f s %+.1f MB; t=%.0f -> %.0f s %+.1f MB for %d sessions = %.1f KB per session"
            % (quiet["t"], (quiet["figures"]["rss_kb"] - start["rss_kb"]) / 1024.0, m[0], quiet["t"],
               (quiet["figures"]["rss_kb"] - m[1]["rss_kb"]) / 1024.0, sessions_at_quiet[0] - m[2], slope)
        )
    else:
        slope = 0.0
        print("   RSS while installing: too few samples for a per-session figure")
    quiet_kb = end["rss_kb"] - quiet["figures"]["rss_kb"] if quiet else 0
    quiet_tokens_kb = (summary["tokens"] - quiet.get("tokens", 0)) * TOKEN_BYTES / 1024.0
    quiet_excess = quiet_kb - quiet_tokens_kb
    print(
        "   RSS in the last %d s without new installs (health, scans, replays, refused and abandoned streams): %+.2f MB,"
        " tokens kept by design ~%.2f MB" % (QUIET_SECONDS, quiet_kb / 1024.0, quiet_tokens_kb / 1024.0)
    )
    per_session_excess = slope - per_session[1]
    fds_flat = end["fds"] <= start["fds"]
    threads_flat = end["threads"] <= start["threads"]
    rss_flat = quiet_excess <= 1024 and per_session_excess <= 4
    verdict = "levels off" if (fds_flat and threads_flat and rss_flat) else "CLIMBS"
    print(
        "   verdict: %s (idle fds %d -> %d, idle threads %d -> %d; RSS beyond what is kept by design: %+.2f MB in the"
        " quiet phase, %+.1f KB per install against the upper estimate)"
        % (verdict, start["fds"], end["fds"], start["threads"], end["threads"], quiet_excess / 1024.0, per_session_excess)
    )
    problems = summary["problems"]
    for p in problems[:20]:
        print("   PROBLEM: " + p)
    if len(problems) > 20:
        print("   ... %d more problems" % (len(problems) - 20))
    helper.stop()
    if any(p.startswith("LOST") or "ended early" in p or "held stream ended" in p for p in problems):
        raise BenchFailure("a soak stream missed events or ended early")


def warm_up(base):
    page = Page(base, ORIGIN)
    token = page_token(page)
    status = page.scan(token)["status"]
    if status != 200:
        sys.exit("warm-up scan gave %d" % status)
    sid, _ = page.start_install({"targetIp": ROUTER, "password": PASSWORD, "saveProfile": True}, token)
    stream = page.follow(sid, token)
    status, events, early = stream.status, stream.events, stream.ended_early
    if status != 200 or early or outcome(events) != "completed":
        sys.exit("warm-up install: %s" % outcome(events))
