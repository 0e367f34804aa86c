"""The network-namespace lab as one package, for the lab tests, the browser
test, the demo and the benchmarks:

- netns: the lab itself (two namespaces, the router's hosts, the helper in the
  desktop namespace) and the cleaning of what earlier runs left;
- page: a panel page's client (token from /health, install, scan, the event
  stream), `Page`, from where it runs or from the lab's desktop namespace;
- panel: what the panel origin serves for an install, and the dev panel;
- expected: the install events of the event table, for comparisons;
- cases: LabTestCase, one lab shared by a unittest class's tests;
- __main__: the small programs the lab runs inside its namespaces.

Scripts in tests/lab import it as it stands; bench/, tools/ and tests/browser/
hold a link to this folder named labkit, so `import labkit` works from every
script without touching sys.path.
"""

from .netns import (
    ALL_KEYS,
    DESKTOP_IP,
    GATEWAY_IP,
    LAB_DIR,
    LAB_ORIGIN,
    PANEL_ORIGIN,
    SKIP,
    Dropbear,
    EndlessBanner,
    Garbage,
    Helper,
    Lab,
    LabUnavailable,
    OpenSSH,
    RecordingSSH,
    Refuse,
    Relay,
    Silent,
    exit_if_unavailable,
    labkit_argv,
    remove_stale,
    stop_process,
    unavailable_reason,
)
from .cases import LabTestCase
from .page import Page, PageError, Stream, is_last
from .panel import (
    STATUS,
    TestPanel,
    bootstrap_settings,
    make_test_ca,
    start_dev_panel,
    test_bootstrap,
    wget_trusting,
    write_bootstrap,
)

__all__ = [
    "LabTestCase",
    "ALL_KEYS",
    "DESKTOP_IP",
    "GATEWAY_IP",
    "LAB_DIR",
    "LAB_ORIGIN",
    "PANEL_ORIGIN",
    "SKIP",
    "Dropbear",
    "EndlessBanner",
    "Garbage",
    "Helper",
    "Lab",
    "LabUnavailable",
    "OpenSSH",
    "RecordingSSH",
    "Refuse",
    "Relay",
    "Silent",
    "exit_if_unavailable",
    "labkit_argv",
    "remove_stale",
    "stop_process",
    "unavailable_reason",
    "STATUS",
    "TestPanel",
    "bootstrap_settings",
    "make_test_ca",
    "start_dev_panel",
    "test_bootstrap",
    "wget_trusting",
    "write_bootstrap",
    "Stream",
    "Page",
    "PageError",
    "is_last",
]
