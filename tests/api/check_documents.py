#!/usr/bin/env python3
"""The documents against the program: the limits, stages, failure codes and
plain-text replies that docs/API.md, docs/USING.md, docs/api/openapi.json, the
client's index.d.ts and the dev panel state must be the program's own, as
api_facts prints them (the defaults the helper runs with, its tables of stages,
codes and texts). Any difference fails, naming the document and what it says.

    python3 tests/api/check_documents.py build/tests/api/api_facts [--root TREE]

--root reads the documents from another checkout (the program's facts still
come from the api_facts given).
"""

import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = {
    "API.md": "docs/API.md",
    "USING.md": "docs/USING.md",
    "openapi.json": "docs/api/openapi.json",
    "index.d.ts": "packages/install-helper-client/index.d.ts",
    "panel.js": "tools/dev-panel/panel.js",
}

# Where each document states a limit: a pattern whose one group is the value
# as written ("8,192", "64 KiB", "30 minutes", "an hour"). Each pattern must
# be found at least once, and every place it is found must say the program's
# value.
LIMITS = {
    "connections": [
        ("API.md", r"all ([\d,]+) connections"),
        ("API.md", r"\| ([\d,]+) connections \(fewer"),
        ("openapi.json", r"at most ([\d,]+), fewer with a low descriptor limit"),
    ],
    "requestDeadlineSeconds": [("API.md", r"must arrive within (\d+ s)\b")],
    "writeDeadlineSeconds": [("API.md", r"does not take within (\d+ s)\b")],
    "headerBytes": [
        ("API.md", r"\| head (\d+ [KM]iB)"),
        ("API.md", r"a head over (\d+ [KM]iB)"),
        ("openapi.json", r"head is larger than (\d+ [KM]iB)"),
    ],
    "bodyBytes": [
        ("API.md", r", body (\d+ [KM]iB) \|"),
        ("API.md", r"a body over (\d+ [KM]iB)"),
        ("openapi.json", r"body is larger than (\d+ [KM]iB)"),
    ],
    "streamQueue": [
        ("API.md", r"\| (\d+) undelivered events per stream"),
        ("USING.md", r"holds (\d+) events for it"),
    ],
    "runningInstalls": [
        ("API.md", r"\((\d+) run already\)"),
        ("API.md", r"\| (\d+) installs running at once"),
        ("USING.md", r"`Too many installs are running\.` \((\d+) at once\)"),
        ("openapi.json", r"(\d+) installs run already"),
    ],
    "streams": [
        ("API.md", r"\(([\d,]+) are open, or half"),
        ("API.md", r"\| ([\d,]+) open event streams"),
        ("USING.md", r"open\.` \(([\d,]+), or half"),
        ("openapi.json", r"([\d,]+) event streams are open already"),
    ],
    "blockingThreads": [("API.md", r"\| (\d+) worker threads for scans")],
    "blockingQueue": [
        ("API.md", r"their queue of (\d+)"),
        ("API.md", r"worker threads for scans [^|]*, (\d+) waiting \|"),
    ],
    "tokens": [
        ("API.md", r"\| ([\d,]+) tokens \|"),
        ("USING.md", r"keeps at most ([\d,]+)"),
    ],
    "tokenLifetimeSeconds": [
        ("API.md", r"valid (\d+ minutes), not extended"),
        ("API.md", r"a token lives (\d+ minutes)"),
        ("API.md", r"after its (\d+ minutes)"),
        ("USING.md", r"hex characters, valid (\d+ minutes)"),
        ("USING.md", r"A token lives\s+(\d+ minutes)"),
        ("openapi.json", r"valid (\d+ minutes) after GET /health"),
        ("openapi.json", r"expired \((\d+ minutes) after issue\)"),
    ],
    "tokenHexChars": [
        ("API.md", r"`sessionToken` \| string \| (\d+) lowercase hex"),
        ("USING.md", r"\((\d+) hex characters, valid"),
        ("openapi.json", r"A per-tab token: (\d+) lowercase"),
        ("openapi.json", r'"\^\[0-9a-f\]\{(\d+)\}\$",\s*"description": "A per-tab token'),
    ],
    "endedSessions": [
        ("API.md", r"only the (\d+) most recent"),
        ("USING.md", r"only the (\d+)\s+most recent"),
        ("openapi.json", r"only the (\d+) most recent"),
    ],
    "endedSessionAgeSeconds": [
        ("API.md", r"ended installs: kept (one hour|an hour|\d+ minutes)"),
        ("USING.md", r"replayed from `/events` for (one hour|an hour|\d+ minutes)"),
        ("openapi.json", r"an ended install is kept (one hour|an hour|\d+ minutes)"),
    ],
}

UNITS = {"s": 1, "minutes": 60, "KiB": 1024, "MiB": 1024 * 1024}


def value_of(written):
    """The number a document writes: "8,192", "64 KiB", "30 minutes", "an hour"."""
    if written in ("one hour", "an hour"):
        return 3600
    number, _, unit = written.partition(" ")
    return int(number.replace(",", "")) * UNITS.get(unit, 1)


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


def union_members(dts, name):
    match = re.search(r"export type %s =((?:\s*\|\s*\"[^\"]*\")+);" % name, dts)
    if not match:
        return None
    return re.findall(r"\"([^\"]*)\"", match.group(1))


def plain_texts(node, status=None, found=None):
    """Every text/plain enum of the OpenAPI document, with the status it is
    filed under where that is a number."""
    found = [] if found is None else found
    if isinstance(node, dict):
        enum = node.get("content", {}).get("text/plain", {}).get("schema", {}).get("enum")
        if enum:
            found.extend((status, text.rstrip("\n")) for text in enum)
        for key, child in node.items():
            plain_texts(child, int(key) if re.fullmatch(r"\d{3}", key) else status, found)
    elif isinstance(node, list):
        for child in node:
            plain_texts(child, status, found)
    return found


def check(facts, docs):
    problems = []

    def differs(what, where, said, own):
        if said != own:
            problems.append("%s: %s says %s, the program %s" % (where, what, said, own))

    # ---- limits
    for name, places in LIMITS.items():
        own = facts["limits"][name]
        for where, pattern in places:
            found = re.findall(pattern, docs[where])
            if not found:
                problems.append("%s no longer states the limit %s where the check looks (/%s/): "
                                "update tests/api/check_documents.py" % (where, name, pattern))
            for written in found:
                if value_of(written) != own:
                    problems.append("%s: the limit %s is written %r (%d), the program's is %d"
                                    % (where, name, written, value_of(written), own))

    # ---- stages, in order
    stages = facts["stages"]
    api_stages = re.search(r"Stages, in order: (.*?)\. \*\*", docs["API.md"], re.S)
    using_stages = re.search(r"The stages, in order: (.*?)\.\s", docs["USING.md"], re.S)
    panel_stages = re.search(r"const STAGES = \[(.*?)\];", docs["panel.js"], re.S)
    openapi = json.loads(docs["openapi.json"])
    event = openapi["components"]["schemas"]["installEvent"]["properties"]
    differs("the stages", "API.md", backticked(api_stages.group(1)) if api_stages else None, stages)
    differs("the stages", "USING.md", backticked(using_stages.group(1)) if using_stages else None, stages)
    differs("the stages", "panel.js", re.findall(r'"([^"]+)"', panel_stages.group(1)) if panel_stages else None,
            stages)
    differs("the stages", "openapi.json", event["stage"]["enum"], stages)
    differs("the stages", "index.d.ts", union_members(docs["index.d.ts"], "Stage"), stages)

    # ---- failure codes
    codes = facts["failureCodes"]
    table = re.findall(r"^\| `([a-z_]+)` \| ", docs["API.md"], re.M)
    api_codes = list(dict.fromkeys(c for c in table if "_" in c))
    using_codes = re.search(r"Failure codes:(.*?)\.\s", docs["USING.md"], re.S)
    differs("the failure codes", "API.md", api_codes, codes)
    differs("the failure codes", "USING.md", backticked(using_codes.group(1)) if using_codes else None, codes)
    differs("the failure codes", "openapi.json", event["code"]["enum"], codes)
    differs("the failure codes", "index.d.ts", union_members(docs["index.d.ts"], "FailureCode"), codes)

    # ---- plain-text replies
    own = {(r["status"], r["text"]) for r in facts["replies"]}
    own_texts = sorted({text for _, text in own})
    filed = plain_texts(openapi)
    differs("the reply texts", "openapi.json", sorted({text for _, text in filed}), own_texts)
    for status, text in filed:
        if status is not None and (status, text) not in own:
            problems.append("openapi.json: %r is filed under %d, the program sends it with %s"
                            % (text, status, sorted(s for s, t in own if t == text) or "no status"))
    differs("the reply texts", "index.d.ts", sorted(set(union_members(docs["index.d.ts"], "ReplyText") or [])),
            own_texts)
    api = docs["API.md"]
    for text in own_texts:
        if "`%s`" % text not in api:
            problems.append("API.md does not state the reply text %r" % text)
    # Every text in a status table's row is one the program sends with that status.
    for row in re.findall(r"^\| (\d{3}) \|(.*)$", api, re.M):
        status = int(row[0])
        for text in backticked(row[1]):
            if text.endswith(".") and not text.startswith("<") or re.fullmatch(r"\d{3} .*", text):
                if (status, text) not in own:
                    problems.append("API.md: %d %r is not a reply the program sends" % (status, text))
    return problems


def main():
    args = sys.argv[1:]
    root = ROOT
    if len(args) == 3 and args[1] == "--root":
        root = args[2]
    elif len(args) != 1:
        sys.exit(__doc__)
    facts = json.loads(subprocess.run([args[0]], capture_output=True, text=True, check=True).stdout)
    docs = {}
    for name, path in DOCS.items():
        with open(os.path.join(root, path), encoding="utf-8") as f:
            docs[name] = f.read()
    problems = check(facts, docs)
    for problem in problems:
        print(problem)
    if problems:
        sys.exit("%d differences between the documents and the program" % len(problems))
    print("the documents state the program's %d limits, %d stages, %d failure codes and %d reply texts"
          % (len(facts["limits"]), len(facts["stages"]), len(facts["failureCodes"]), len(facts["replies"])))


if __name__ == "__main__":
    main()
