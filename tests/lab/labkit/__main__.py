"""The small programs that the lab runs inside its namespaces:

    python3 -m labkit http METHOD URL [--header H] [--body B]   one request; prints JSON
    python3 -m labkit events BASE SESSION TOKEN [--after S]     a session's event stream, line by line
    python3 -m labkit peer --addr IP [--send HEX] ...           a port-22 peer that is not an SSH server
    python3 -m labkit recorder --addr IP --key PEM              an SSH server that logs passwords
    python3 -m labkit relay --addr IP --to IP [--to IP] ...     a TCP relay on the path to routers
    python3 -m labkit clean                                     remove what dead lab runs left

labkit_argv() gives their command lines with the package on the path.
"""

import argparse
import json
import socket
import sys
import threading
import time
import urllib.parse

from .netns import LAB_ORIGIN, remove_stale
from .page import exchange, read_stream


def _cmd_http(args):
    headers = {}
    for h in args.header:
        name, _, value = h.partition(":")
        headers[name.strip()] = value.strip()
    parts = urllib.parse.urlsplit(args.url)
    path = parts.path + ("?" + parts.query if parts.query else "")
    base = "%s://%s" % (parts.scheme, parts.netloc)
    print(json.dumps(exchange(base, args.method, path, headers, args.body, args.timeout)))


def _send_endlessly(conn, first, chunk, interval):
    try:
        conn.sendall(first)
        while True:
            conn.sendall(chunk)
            if interval > 0:
                time.sleep(interval)
    except OSError:
        pass  # the other side has closed
    finally:
        conn.close()


def _listen(addr, port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(16)
    return srv


def _cmd_peer(args):
    data = bytes.fromhex(args.send) if args.send else b""
    repeat = bytes.fromhex(args.repeat) if args.repeat else b""
    srv = _listen(args.addr, args.port)
    held = []
    while True:
        conn, _ = srv.accept()
        if repeat:
            threading.Thread(target=_send_endlessly, args=(conn, data, repeat, args.interval), daemon=True).start()
            continue
        if data:
            try:
                conn.sendall(data)
            except OSError:
                pass
        if args.close:
            conn.close()
        else:
            held.append(conn)  # kept open until the peer is stopped


def _cmd_recorder(args):
    import logging

    import paramiko

    # Connections that never speak SSH (the lab's port check) are not news.
    logging.getLogger("paramiko").addHandler(logging.NullHandler())
    logging.getLogger("paramiko").propagate = False

    key = paramiko.ECDSAKey.from_private_key_file(args.key)
    log = sys.stderr

    # Keyboard-interactive rounds, each a list of [prompt, echo]: asked in
    # turn (the last one again and again), every answer logged.
    rounds = json.loads(args.questions) if args.questions else None

    class Recorder(paramiko.ServerInterface):
        def __init__(self):
            self.asked = 0

        def get_allowed_auths(self, username):
            return "keyboard-interactive" if rounds else "password"

        def check_auth_password(self, username, password):
            log.write("password attempt user=%s password=%s\n" % (username, json.dumps(password)))
            log.flush()
            return paramiko.AUTH_FAILED

        def check_auth_none(self, username):
            return paramiko.AUTH_FAILED

        def _next_round(self):
            prompts = rounds[min(self.asked, len(rounds) - 1)]
            self.asked += 1
            return paramiko.InteractiveQuery("", "", *[(text, bool(echo)) for text, echo in prompts])

        def check_auth_interactive(self, username, submethods):
            if not rounds:
                return paramiko.AUTH_FAILED
            return self._next_round()

        def check_auth_interactive_response(self, responses):
            for answer in responses:
                log.write("answer round=%d answer=%s\n" % (self.asked, json.dumps(answer)))
            log.flush()
            if self.asked >= 50:
                return paramiko.AUTH_FAILED
            return self._next_round()

    def serve(conn):
        transport = paramiko.Transport(conn)
        transport.add_server_key(key)
        try:
            transport.start_server(server=Recorder())
            while transport.is_active():
                time.sleep(0.1)
        except (paramiko.SSHException, EOFError, OSError):
            pass
        finally:
            transport.close()

    srv = _listen(args.addr, args.port)
    log.write("recorder listening on %s:%d\n" % (args.addr, args.port))
    log.flush()
    while True:
        conn, peer = srv.accept()
        log.write("connection from %s:%d\n" % peer)
        log.flush()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the other side has gone


def _reset(conn):
    # A close with linger 0 sends RST, as a box on the path does.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()


def _relay_one(client, target, reset_kex):
    upstream = socket.create_connection((target, 22), timeout=10)
    upstream.settimeout(None)
    if reset_kex:
        # Both banners pass; the client's first packet after its banner (its
        # KEXINIT) is not passed on: both connections are reset instead.
        banner = b""
        while b"\n" not in banner:
            data = upstream.recv(1)
            if not data:
                break
            banner += data
        client.sendall(banner)
        seen = b""
        while b"\n" not in seen:
            data = client.recv(1)
            if not data:
                break
            seen += data
        upstream.sendall(seen)
        client.recv(1)
        _reset(client)
        _reset(upstream)
        return
    threading.Thread(target=_pipe, args=(upstream, client), daemon=True).start()
    _pipe(client, upstream)


def _cmd_relay(args):
    srv = _listen(args.addr, args.port)
    print("listening", flush=True)  # the lab waits for this line, not a connection, which would count
    count = 0
    while True:
        client, _ = srv.accept()
        count += 1
        target = args.to[min(count, len(args.to)) - 1]
        reset_kex = args.reset_odd and count % 2 == 1
        print("connection %d to %s%s" % (count, target, " reset" if reset_kex else ""), flush=True)
        threading.Thread(target=_relay_one, args=(client, target, reset_kex), daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m labkit", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("http", help="one HTTP request; prints JSON")
    p.add_argument("method")
    p.add_argument("url")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--body")
    p.add_argument("--timeout", type=float, default=120)
    p = sub.add_parser("events", help="prints an event stream's lines as JSON strings, to the run's last event")
    p.add_argument("base", help="the helper, http://host:port")
    p.add_argument("session")
    p.add_argument("token")
    p.add_argument("--origin", default=LAB_ORIGIN)
    p.add_argument("--timeout", type=float, default=180, help="seconds without a byte before giving up")
    p.add_argument("--after", type=float, default=0.0, help="seconds to read on after the run's last event")
    p = sub.add_parser("peer", help="a port-22 peer that is silent, sends bytes or sends without end")
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=22)
    p.add_argument("--send", default="")
    p.add_argument("--close", action="store_true", help="close after sending")
    p.add_argument("--repeat", default="", help="after --send, send these bytes again and again")
    p.add_argument("--interval", type=float, default=0.0, help="seconds between two --repeat sends")
    p = sub.add_parser("recorder", help="an SSH server that logs every password offered to it")
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=22)
    p.add_argument("--key", required=True, help="its ECDSA host key (PEM)")
    p.add_argument("--questions", default="", help="keyboard-interactive rounds as JSON: [[[prompt, echo], ...], ...]")
    p = sub.add_parser("relay", help="a TCP relay on the path to routers: resets, or sends connections elsewhere")
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=22)
    p.add_argument("--to", action="append", required=True, help="where connection n goes: the n-th --to, or the last")
    p.add_argument("--reset-odd", action="store_true", help="reset the key exchange of connections 1, 3, 5, ...")
    sub.add_parser("clean", help="remove namespaces left by dead lab runs")
    args = parser.parse_args(argv)
    if args.cmd == "http":
        _cmd_http(args)
    elif args.cmd == "events":
        sys.exit(read_stream(args.base, args.session, args.token, args.origin, args.timeout, args.after))
    elif args.cmd == "peer":
        _cmd_peer(args)
    elif args.cmd == "recorder":
        _cmd_recorder(args)
    elif args.cmd == "relay":
        _cmd_relay(args)
    else:
        remove_stale()


if __name__ == "__main__":
    main()
