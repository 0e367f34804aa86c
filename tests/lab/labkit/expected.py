"""The helper's install events as its event table gives them, for comparing
a run's events with what the table says (Russian texts byte for byte), and the
lab router's test bootstrap output that the log events carry.
"""

import re

from .netns import GATEWAY_IP

STDOUT_LINES = ["bootstrap: installing the controller", "bootstrap: a line with CR LF", ""]
STDERR_LINE = "bootstrap: a warning on standard error"
LAST_LINE = "bootstrap: done"
MAX_LINE = 1 << 20
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

# ---- the events of the event table -------------------------------------------------


def stage(stage, state, message, code=None, checklist=None):
    e = {"stage": stage, "state": state, "message": message}
    if checklist:
        e["checklistDelta"] = checklist
    if code:
        e["code"] = code
    return e


ACCEPTED = stage("helper detected", "success", "Локальный helper принял install-команду.")
AUTH_FAILED = stage(
    "ssh authenticated",
    "failure",
    "Сохранённые credential profiles не подошли. Нужен пароль администратора роутера.",
    "auth_failed",
)
BY_PASSWORD = stage("ssh authenticated", "success", "SSH авторизация прошла через вручную введённый пароль.")
DOWNLOAD_FAILED = stage(
    "bootstrap downloaded", "failure", "Не удалось скачать публичный bootstrap-скрипт на роутер.", "bootstrap_failed"
)
DOWNLOADED = stage("bootstrap downloaded", "success", "Bootstrap-скрипт скачан на роутер.")
BOOTSTRAP_FAILED = stage(
    "packages installed",
    "failure",
    "Bootstrap завершился с ошибкой. Подробности смотрите в журнале ниже.",
    "bootstrap_failed",
)
INSTALLED = stage("packages installed", "success", "Bootstrap-команда завершилась без shell-ошибки.")
UNREADABLE = stage(
    "controller running", "failure", "Не удалось получить post-install статус с роутера.", "verification_failed"
)
COMPLETED = stage(
    "completed", "success", "Установка завершена. Роутер должен появиться в панели и ждать review."
)
PENDING_REVIEW = {
    "id": "pending-review",
    "label": "Новый роутер будет ждать review в панели",
    "status": "success",
    "details": "Open global enrollment оставляет новый роутер в pending/import-review lane до операторской проверки.",
}


def found(fingerprint, first_use, target=GATEWAY_IP):
    message = "Роутер %s найден. fingerprint=%s." % (target, fingerprint)
    if first_use:
        message += " Первый запуск пойдёт по TOFU и сохранит host key локально."
    return stage("router found", "success", message)


def by_profile(label):
    return stage("ssh authenticated", "success", "SSH авторизация прошла через локальный профиль %s." % label)


def row(id_, label, status, details):
    r = {"id": id_, "label": label, "status": status}
    if details:
        r["details"] = details
    return r


def package_rows(name, package_label, service_label, version, state, no_version):
    """A package's row and its service's row: the package passes with a version
    (`no_version` is the details without one), the service when "running"."""
    return [
        row(
            name + "-package",
            package_label,
            "success" if version.strip() else "failure",
            version if version.strip() else no_version,
        ),
        row(name + "-service", service_label, "success" if state == "running" else "failure", state),
    ]


def controller_rows(version, state):
    return package_rows(
        "controller", "lumora-controller-agent установлен", "Controller service", version, state, "версия не определена"
    )


def passwall_rows(version, state):
    return package_rows(
        "passwall", "luci-app-passwall2 установлен", "PassWall2 service", version, state, "пакет не найден"
    ) + [PENDING_REVIEW]


class logs:
    """A run of log events of one stage. `lines` must come in this order;
    `stderr` lines may fall anywhere among them, each exactly once. `lines=None`
    accepts any non-empty output (wget's progress text)."""

    def __init__(self, stage, lines=None, stderr=(), contains=None):
        self.stage = stage
        self.lines = lines
        self.stderr = list(stderr)
        self.contains = contains

    def __repr__(self):
        return "logs(%r, %r, stderr=%r)" % (self.stage, self.lines, self.stderr)


def bootstrap_logs(extra=(), last=True):
    return logs(
        "packages installed", STDOUT_LINES + list(extra) + ([LAST_LINE] if last else []), stderr=[STDERR_LINE]
    )


def verify_logs(document, noise=None):
    return logs("passwall verified", ([noise] if noise else []) + [document])


def without_timestamps(events):
    return [{k: v for k, v in e.items() if k != "timestamp"} for e in events]


class EventAssertions:
    """A TestCase mixin: assertEvents."""

    def assertEvents(self, events, expected):
        """Compares a run's events with the table's, log runs as `logs`."""
        got = []
        for e in events:
            if e["state"] == "running":
                self.assertEqual(e["message"], "Лог " + e["stage"])
                chunk = e.get("copyableLogChunk", "")
                if got and isinstance(got[-1], logs) and got[-1].stage == e["stage"]:
                    got[-1].lines.append(chunk)
                else:
                    got.append(logs(e["stage"], [chunk]))
            else:
                got.append(e)
        self.assertEqual(len(got), len(expected), "events: %r" % got)
        for g, want in zip(got, expected):
            if not isinstance(want, logs):
                self.assertEqual(g, want)
                continue
            self.assertIsInstance(g, logs, "expected log lines of %r, got %r" % (want.stage, g))
            self.assertEqual(g.stage, want.stage)
            lines = list(g.lines)
            for err in want.stderr:
                self.assertEqual(lines.count(err), 1, "%r in %r" % (err, lines))
                lines.remove(err)
            if want.lines is None:
                self.assertTrue(lines)
            else:
                self.assertEqual(lines, want.lines)
            if want.contains:
                self.assertTrue(any(want.contains in line for line in lines), lines)
