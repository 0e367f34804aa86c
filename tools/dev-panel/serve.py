#!/usr/bin/env python3
"""Serves the dev panel, the helper's try-it page, and the bootstrap script that
an install makes the router download from the page's origin.

    python3 tools/dev-panel/serve.py --bootstrap ~/my-bootstrap.sh
    LUMORA_DEV_PANEL_BOOTSTRAP=~/my-bootstrap.sh python3 tools/dev-panel/serve.py

By default it listens on localhost:3000, so the page's origin is
http://localhost:3000, which the helper allows by default; open the URL it
prints with the helper running. The page talks to http://127.0.0.1:38471
unless its address carries ?helper=http://HOST:PORT.

The router fetches <page origin>/install/ax3000t-bootstrap.sh, and a router
cannot reach "localhost": to install on a real router, listen on an address
the router can reach (--bind 0.0.0.0, or this machine's LAN address), open
http://<this machine's LAN address>:3000/ and add that origin to the helper's
LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS. With --tls-cert and --tls-key it serves
HTTPS, as the real panel does: browsers let a public page reach the helper
only from a secure origin, after asking the user.

It needs only Python 3's standard library. When it cannot listen (the port is
taken, the address is not one of this machine's) it says so in one line on
standard error and exits with status 1.
"""

import argparse
import errno
import http.server
import ipaddress
import os
import socket
import socketserver
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOOTSTRAP_PATH = "/install/ax3000t-bootstrap.sh"


class PanelHandler(http.server.SimpleHTTPRequestHandler):
    install_files = {}  # URL path under /install/ -> file on disk
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".js": "text/javascript", ".mjs": "text/javascript"})

    def __init__(self, *args, **kw):
        super().__init__(*args, directory=HERE, **kw)

    def end_headers(self):
        # Edits to the page show on reload; the router gets the current script.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def send_head(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path.startswith("/install/"):
            return self._send_install_file(path)
        if path.endswith("/") and path != "/":
            self.send_error(404)  # no directory listings
            return None
        return super().send_head()

    def _send_install_file(self, path):
        source = self.install_files.get(path)
        if source is None:
            hint = None
            if path == BOOTSTRAP_PATH:
                # The error page puts a full stop after the message.
                hint = "No bootstrap script configured: start serve.py with --bootstrap FILE"
            self.send_error(404, hint)
            return None
        try:
            f = open(source, "rb")
        except OSError as err:
            self.send_error(404, "cannot read %s: %s" % (source, err.strerror))
            return None
        size = os.fstat(f.fileno()).st_size
        self.send_response(200)
        self.send_header("Content-Type", "text/x-shellscript; charset=utf-8")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        return f


def env_port(default):
    value = os.environ.get("LUMORA_DEV_PANEL_PORT", "")
    try:
        return int(value) if value else default
    except ValueError:
        sys.exit("serve.py: LUMORA_DEV_PANEL_PORT must be a port number, got %r" % value)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="serve.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bind", default=os.environ.get("LUMORA_DEV_PANEL_BIND", "localhost"), metavar="ADDRESS",
                        help="address to listen on: a host name, an IPv4 or an IPv6 address (default "
                             "localhost; env LUMORA_DEV_PANEL_BIND); 0.0.0.0 or :: listens on every address")
    parser.add_argument("--port", type=int, default=env_port(3000),
                        help="port to listen on (default 3000; env LUMORA_DEV_PANEL_PORT; 0 picks a free one)")
    parser.add_argument("--bootstrap", default=os.environ.get("LUMORA_DEV_PANEL_BOOTSTRAP"), metavar="FILE",
                        help="file served as " + BOOTSTRAP_PATH + " (env LUMORA_DEV_PANEL_BOOTSTRAP)")
    parser.add_argument("--install-file", action="append", default=[], metavar="NAME=FILE",
                        help="also serve FILE as /install/NAME (files the bootstrap fetches itself); repeatable")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", metavar="FILE", help="the private key (PEM) of --tls-cert")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    return args


def listen_address(bind, port):
    """The socket family and address to listen on for --bind: IPv4 first for a
    host name that has both (localhost), IPv6 for an IPv6 address."""
    host = bind[1:-1] if bind.startswith("[") and bind.endswith("]") else bind
    try:
        found = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as err:
        raise ListenError("cannot listen on %s: no such address (%s)" % (bind, err.strerror))
    found.sort(key=lambda info: info[0] != socket.AF_INET)
    family, _, _, _, sockaddr = found[0]
    return family, sockaddr


class ListenError(Exception):
    pass


def make_server(bind, port):
    family, sockaddr = listen_address(bind, port)

    class Server(http.server.ThreadingHTTPServer):
        address_family = family

        def server_bind(self):
            if family == socket.AF_INET6:
                # "::" serves IPv4 too, as "0.0.0.0" would.
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            # Not HTTPServer's: its reverse lookup of the address can hang.
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = bind, self.server_address[1]

    try:
        return Server(sockaddr, PanelHandler)
    except OSError as err:
        if err.errno == errno.EADDRINUSE:
            raise ListenError("cannot listen on %s port %d: the port is in use (another dev panel? "
                              "choose another with --port)" % (bind, port))
        if err.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
            raise ListenError("cannot listen on %s: it is not an address of this machine" % bind)
        if err.errno == errno.EACCES:
            raise ListenError("cannot listen on %s port %d: permission denied (ports below 1024 need "
                              "privileges)" % (bind, port))
        raise ListenError("cannot listen on %s port %d: %s" % (bind, port, err.strerror or err))


def browser_url(scheme, bind, server):
    """A URL a browser on this machine can open: a wildcard address becomes
    localhost, an IPv6 address goes in brackets."""
    port = server.server_address[1]
    host = bind[1:-1] if bind.startswith("[") and bind.endswith("]") else bind
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        ip = None
    if ip is not None and ip.is_unspecified:
        host = "localhost"
    elif ip is not None and ip.version == 6:
        host = "[%s]" % ip.compressed
    elif ip is not None and str(ip) == "127.0.0.1":
        host = "localhost"  # the origin the helper allows by default
    return "%s://%s:%d/" % (scheme, host, port)


def main(argv=None):
    args = parse_args(argv)
    files = {}
    if args.bootstrap:
        files[BOOTSTRAP_PATH] = os.path.abspath(os.path.expanduser(args.bootstrap))
    for item in args.install_file:
        name, sep, source = item.partition("=")
        if not sep or not name or "/" in name:
            sys.exit("serve.py: --install-file wants NAME=FILE, got %r" % item)
        files["/install/" + name] = os.path.abspath(os.path.expanduser(source))
    for source in files.values():
        if not os.path.isfile(source):
            sys.exit("serve.py: no such file: " + source)
    PanelHandler.install_files = files

    try:
        server = make_server(args.bind, args.port)
    except ListenError as err:
        sys.exit("serve.py: %s" % err)
    scheme = "http"
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            tls.load_cert_chain(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as err:
            server.server_close()
            sys.exit("serve.py: cannot use --tls-cert %s and --tls-key %s: %s"
                     % (args.tls_cert, args.tls_key, getattr(err, "strerror", None) or err))
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    print("dev panel on %s" % browser_url(scheme, args.bind, server), flush=True)
    if ipaddress.ip_address("0.0.0.0") == _ip_or_none(args.bind) or _ip_or_none(args.bind) == ipaddress.ip_address("::"):
        print("listening on every address: from another machine (a router) use this machine's LAN address",
              flush=True)
    if BOOTSTRAP_PATH not in files:
        print("no bootstrap script configured (--bootstrap FILE): installs will fail to download it",
              file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def _ip_or_none(text):
    try:
        return ipaddress.ip_address(text.strip("[]"))
    except ValueError:
        return None


if __name__ == "__main__":
    main()
