#!/usr/bin/env python3
"""Checks recorded replies and events of the helper against the API document.

    python3 tests/api/check_records.py docs/api/openapi.json RECORDS.jsonl...

Each line of a records file is what a test's HTTP client received (the C++
tests' client and labkit's page write them when LUMORA_API_RECORD names a
file): {"kind": "reply"|"stream"|"event", "method", "target", "status",
"contentType", "body" or "data"}; an event's data is its line as sent,
"data: <JSON>". A reply must be one that the document lists
for its route, method and status (or one that any request may get: the
transport's refusals, the path router's answers), with its content type and a
body that its schema accepts; an event must be accepted by the event schema.
The document's objects admit no member that they do not name, so a field the
helper sends without the document naming it fails here.

Exits 1 when any record fails, printing each failure; a missing records file
counts as no records (its tests did not run).
"""

import collections
import json
import re
import sys
import urllib.parse

from jsonschema import Draft202012Validator


class Document:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = json.load(f)
        self.validators = {}

    def resolve(self, obj):
        while isinstance(obj, dict) and "$ref" in obj and len(obj) == 1:
            node = self.doc
            for part in obj["$ref"].lstrip("#/").split("/"):
                node = node[part]
            obj = node
        return obj

    def validate(self, schema, value):
        """Errors of `value` against `schema`, whose references point into the document."""
        key = json.dumps(schema, sort_keys=True)
        if key not in self.validators:
            root = {"allOf": [schema], "components": self.doc["components"]}
            self.validators[key] = Draft202012Validator(root)
        return [e.message for e in self.validators[key].iter_errors(value)]

    def path_item(self, path):
        for template, item in self.doc["paths"].items():
            pattern = item.get("x-path-pattern")
            if (pattern and re.match(pattern, path)) or (not pattern and template == path):
                return template, item
        return None, None

    def responses_for(self, method, path, status):
        """(where, response) pairs that could answer this request with this status."""
        template, item = self.path_item(path)
        found = []
        if item is None:
            where, responses = "unrouted", self.doc["x-unrouted"]
        elif method == method.upper() and method.lower() in item and method.lower() != "x-other-methods":
            where, responses = "%s %s" % (method, template), item[method.lower()]["responses"]
        else:
            where, responses = "%s %s (another method)" % (method, template), item["x-other-methods"]
        if status in responses:
            found.append((where, self.resolve(responses[status])))
        if item is not None and status == "307":  # the path router cleans every path first
            found.append(("unrouted", self.resolve(self.doc["x-unrouted"][status])))
        if status in self.doc["x-transport"]:
            found.append(("transport", self.resolve(self.doc["x-transport"][status])))
        return where, found


def media_type(content_type):
    return content_type.split(";", 1)[0].strip()


def check_reply(doc, rec):
    method, path = rec["method"], urllib.parse.urlsplit(rec["target"]).path
    where, candidates = doc.responses_for(method, path, rec["status"])
    if not candidates:
        return "%s: the document lists no reply %s" % (where, rec["status"])
    problems = []
    for name, response in candidates:
        content = response.get("content", {})
        kind = media_type(rec["contentType"])
        if rec["kind"] == "stream":
            if kind == "text/event-stream" and kind in content:
                return None
            problems.append("%s: not a stream reply" % name)
            continue
        if not content:
            if rec["body"] == "" or method == "HEAD":
                return None
            problems.append("%s: a body where the document has none" % name)
            continue
        if kind not in content:
            problems.append("%s: content type %r, the document has %s" % (name, rec["contentType"], sorted(content)))
            continue
        if kind != "text/event-stream" and rec["contentType"] != kind + "; charset=utf-8":
            problems.append("%s: content type %r lacks \"; charset=utf-8\"" % (name, rec["contentType"]))
            continue
        if method == "HEAD":
            return None
        schema = content[kind]["schema"]
        if kind == "application/json":
            if not rec["body"].endswith("}\n"):
                problems.append("%s: a JSON reply is one object and a line feed" % name)
                continue
            errors = doc.validate(schema, json.loads(rec["body"]))
        else:
            errors = doc.validate(schema, rec["body"])
        if not errors:
            return None
        problems.append("%s: %s" % (name, "; ".join(errors)))
    return " | ".join(problems)


def check_event(doc, rec):
    _, item = doc.path_item(urllib.parse.urlsplit(rec["target"]).path)
    if item is None:
        return "an event on a path without a stream"
    media = item["get"]["responses"]["200"]["content"]["text/event-stream"]
    # A whole frame ("id: <position>", a line feed, the data line), or the data
    # line alone where a reader records lines.
    data = re.sub(r"\Aid: [1-9][0-9]*\n", "", rec["data"]) if rec["data"].startswith("id: ") else rec["data"]
    if not data.startswith("data: ") or "\n" in data:
        return "an event is a line \"id: <position>\", a line \"data: <JSON>\" and an empty line"
    errors = doc.validate(media["x-event-schema"], json.loads(data[len("data: "):]))
    return "; ".join(errors) or None


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    doc = Document(argv[0])
    seen = collections.Counter()
    failures = []
    for path in argv[1:]:
        try:
            f = open(path, encoding="utf-8")
        except FileNotFoundError:
            print("%s: no records (its tests did not run)" % path)
            continue
        with f:
            for number, line in enumerate(f, 1):
                rec = json.loads(line)
                if rec["kind"] == "event":
                    problem = check_event(doc, rec)
                    seen["event"] += 1
                else:
                    problem = check_reply(doc, rec)
                    seen["%s %s %s" % (rec["method"], urllib.parse.urlsplit(rec["target"]).path[:8], rec["status"])] += 1
                if problem:
                    failures.append("%s:%d: %s\n    record: %s" % (path, number, problem, line.strip()[:400]))
    total = sum(seen.values())
    print("%d records checked against %s" % (total, argv[0]))
    for key, count in sorted(seen.items()):
        print("  %6d  %s" % (count, key))
    for failure in failures[:50]:
        print("FAIL " + failure)
    if failures:
        print("%d of %d records do not match the document" % (len(failures), total))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
