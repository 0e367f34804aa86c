"""What a panel serves for an install in the lab, and the dev panel.

The router downloads its bootstrap from the panel origin LAB_ORIGIN
(http://192.168.1.2:3000, in the desktop namespace): `TestPanel` serves the
lab's test bootstrap (router/ax3000t-bootstrap.sh, with a scenario's settings
in front) and the render script it installs from there, and lets a test change
them between installs. `start_dev_panel` runs tools/dev-panel/serve.py, the
panel page that browsers open, with the same two files. `make_test_ca` makes a
certificate authority for one run, for HTTPS origins.
"""

import json
import os
import sys

from .netns import DESKTOP_IP, LAB_DIR, LAB_ORIGIN, _run, _shell_quote

ROOT = os.path.dirname(os.path.dirname(LAB_DIR))
BOOTSTRAP = os.path.join(LAB_DIR, "router", "ax3000t-bootstrap.sh")
RENDER_SCRIPT = os.path.join(LAB_DIR, "router", "render-config.sh")
DEV_PANEL_SERVER = os.path.join(ROOT, "tools", "dev-panel", "serve.py")

# The status document the lab router's render script writes after an install.
STATUS = {
    "inventory": {
        "controllerVersion": "0.9.3-lab",
        "packageVersions": {"luci-app-passwall2": "25.1.1-r1", "dnsmasq-full": "2.90-r3"},
        "serviceHealth": {"controller": "running", "passwall": "running", "dnsmasq": "running"},
    }
}


def bootstrap_settings(origin=LAB_ORIGIN, status=STATUS, exit_code=0, noise=False, long_line=False, hang=False):
    """The shell settings in front of the test bootstrap (see the head of
    router/ax3000t-bootstrap.sh); `status` is a document or its JSON text."""
    return {
        "PANEL_ORIGIN": origin,
        "STATUS_JSON": status if isinstance(status, str) else json.dumps(status),
        "RENDER_NOISE": "1" if noise else "0",
        "LONG_LINE": "1" if long_line else "0",
        "BOOTSTRAP_HANG": "1" if hang else "0",
        "BOOTSTRAP_EXIT": str(exit_code),
    }


def test_bootstrap(settings):
    """The lab's test bootstrap with `settings` as shell variables in front of it."""
    with open(BOOTSTRAP, encoding="utf-8") as f:
        body = f.read()
    return "".join("%s=%s\n" % (k, _shell_quote(str(v))) for k, v in settings.items()) + body


def write_bootstrap(path, **settings):
    """Writes the test bootstrap with bootstrap_settings(**settings) to `path`."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(test_bootstrap(bootstrap_settings(**settings)))
    return path


class TestPanel:
    """Serves, from the desktop at LAB_ORIGIN, what a panel serves for an
    install: /install/ax3000t-bootstrap.sh and /install/render-config.sh.
    Files are replaced whole, so a download never sees half of one."""

    __test__ = False  # not a test case, whatever a test runner makes of the name

    def __init__(self, the_lab, render_head=""):
        self.dir = os.path.join(the_lab.workdir, "panel")
        os.makedirs(os.path.join(self.dir, "install"))
        self.serve_render(render_head)
        the_lab.serve_directory(self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, "install", name)
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def serve_render(self, head=""):
        """The lab router's render script, with shell lines `head` run first."""
        with open(RENDER_SCRIPT, encoding="utf-8") as f:
            self.write("render-config.sh", head + f.read())

    def serve_bootstrap(self, missing=False, **settings):
        """The test bootstrap with bootstrap_settings(**settings); with
        `missing` none at all (its download fails with 404)."""
        path = os.path.join(self.dir, "install", "ax3000t-bootstrap.sh")
        if missing:
            if os.path.exists(path):
                os.remove(path)
            return
        self.write("ax3000t-bootstrap.sh", test_bootstrap(bootstrap_settings(**settings)))


def start_dev_panel(the_lab, port, bootstrap, tls=None, bind=DESKTOP_IP):
    """tools/dev-panel/serve.py in the desktop namespace on `bind`:`port`
    (DESKTOP_IP, or "localhost" for a page on the desktop itself), serving
    `bootstrap` and the lab's render script; HTTPS with `tls` (a dict from
    make_test_ca)."""
    argv = [sys.executable, DEV_PANEL_SERVER, "--bind", bind, "--port", str(port),
            "--bootstrap", bootstrap, "--install-file", "render-config.sh=" + RENDER_SCRIPT]
    if tls:
        argv += ["--tls-cert", tls["cert"], "--tls-key", tls["key"]]
    proc = the_lab.spawn_in_desktop(argv, log_name="panel-%d" % port)
    the_lab.wait_for_desktop_port(proc, port, "the dev panel on port %d" % port,
                                  host="127.0.0.1" if bind == "localhost" else bind)
    return proc


def make_test_ca(directory, ip, name="Lumora lab test CA"):
    """A certificate authority made for one test run and a server certificate
    it signs for `ip` (as an IP subjectAltName), all in `directory`. Gives a
    dict of PEM paths: ca, cert (the server's chain), key."""
    os.makedirs(directory, exist_ok=True)
    p = lambda n: os.path.join(directory, n)  # noqa: E731
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=" + name,
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + ip])
    with open(p("server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % ip)
    _run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
          "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem")])
    for name_ in ("ca.pem", "server.pem"):
        os.chmod(p(name_), 0o644)
    return {"ca": p("ca.pem"), "cert": p("server.pem"), "key": p("server.key")}


def wget_trusting(ca_path, directory):
    """A wgetrc that makes the router's wget trust `ca_path`; bind it over
    /etc/wgetrc with Dropbear(binds=...)."""
    path = os.path.join(directory, "wgetrc")
    with open(path, "w", encoding="utf-8") as f:
        f.write("ca_certificate = %s\n" % ca_path)
    os.chmod(path, 0o644)
    return path
