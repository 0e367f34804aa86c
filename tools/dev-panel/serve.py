#!/usr/bin/env python3
"""Serves the dev panel on http://localhost:3000, the helper's default
development origin, and the bootstrap script that an install makes the router
download from the page's origin.

    python3 tools/dev-panel/serve.py --bootstrap ~/my-bootstrap.sh
    LUMORA_DEV_PANEL_BOOTSTRAP=~/my-bootstrap.sh python3 tools/dev-panel/serve.py

Then open http://localhost:3000/ with the helper running. The router fetches
<page origin>/install/ax3000t-bootstrap.sh, so for a real router the page must
be opened under an address the router can reach (--bind 0.0.0.0, open
http://<desktop address>:3000/, and add that origin to the helper's
LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS). With --tls-cert and --tls-key it
serves HTTPS instead, as the real panel does: browsers let a public page reach
the helper only from a secure origin, after asking the user. Python 3 standard
library only.
"""

import argparse
import http.server
import os
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOOTSTRAP_PATH = "/install/ax3000t-bootstrap.sh"


class PanelHandler(http.server.SimpleHTTPRequestHandler):
    install_files = {}  # URL path under /install/ -> file on disk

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
            hint = ""
            if path == BOOTSTRAP_PATH:
                hint = "No bootstrap script configured: start serve.py with --bootstrap FILE."
            self.send_error(404, hint or None)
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


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default=os.environ.get("LUMORA_DEV_PANEL_BIND", "localhost"),
                        help="address to listen on (default localhost)")
    parser.add_argument("--port", type=int, default=int(os.environ.get("LUMORA_DEV_PANEL_PORT", "3000")))
    parser.add_argument("--bootstrap", default=os.environ.get("LUMORA_DEV_PANEL_BOOTSTRAP"),
                        help="file served as " + BOOTSTRAP_PATH + " (env LUMORA_DEV_PANEL_BOOTSTRAP)")
    parser.add_argument("--install-file", action="append", default=[], metavar="NAME=FILE",
                        help="also serve FILE as /install/NAME (files the bootstrap fetches itself)")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="... and this private key (PEM)")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


def main(argv=None):
    args = parse_args(argv)
    files = {}
    if args.bootstrap:
        files[BOOTSTRAP_PATH] = os.path.abspath(os.path.expanduser(args.bootstrap))
    for item in args.install_file:
        name, sep, source = item.partition("=")
        if not sep or not name or "/" in name:
            sys.exit("--install-file wants NAME=FILE, got %r" % item)
        files["/install/" + name] = os.path.abspath(os.path.expanduser(source))
    for source in files.values():
        if not os.path.isfile(source):
            sys.exit("no such file: " + source)
    PanelHandler.install_files = files

    server = http.server.ThreadingHTTPServer((args.bind, args.port), PanelHandler)
    scheme = "http"
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    host = "localhost" if args.bind in ("localhost", "127.0.0.1") else args.bind
    print("dev panel on %s://%s:%d/" % (scheme, host, args.port), flush=True)
    if BOOTSTRAP_PATH not in files:
        print("no bootstrap script configured (--bootstrap FILE): installs will fail to download it",
              file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
