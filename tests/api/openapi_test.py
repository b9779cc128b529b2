#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The API document against the OpenAPI 3.0 schema Debian ships, and the
running verifier against the document: every answer it gives to a round of
requests (each documented status that can be reached without stopping the
store) must be documented for its path, method and status, and match the
schema given there. /metrics also passes `promtool check metrics`.

Usage: openapi_test.py OPENAPI_YAML KEYRESP KEYRESP_ADMIN KEYRESP_VERIFIER"""
import atexit
import copy
import json
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import jsonschema
import yaml

OPENAPI_SCHEMA = Path("/usr/share/openapi-specification/schemas/v3.0/schema.json")
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message, file=sys.stderr)


def lint(doc):
    """The document is OpenAPI 3.0 and every reference in it leads somewhere."""
    schema = json.loads(OPENAPI_SCHEMA.read_text())
    for error in jsonschema.Draft4Validator(schema).iter_errors(doc):
        fail(f"the document is not OpenAPI 3.0 at {list(error.absolute_path)}: {error.message}")

    def refs(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if k == "$ref":
                    yield v
                else:
                    yield from refs(v)
        elif isinstance(node, list):
            for v in node:
                yield from refs(v)

    for ref in refs(doc):
        node = doc
        for part in ref.lstrip("#/").split("/"):
            node = node.get(part) if isinstance(node, dict) else None
        if node is None:
            fail(f"{ref} leads nowhere")
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if not op.get("responses"):
                fail(f"{method.upper()} {path} documents no response")


def as_json_schema(node):
    """OpenAPI 3.0's schema objects as plain JSON Schema, as strictly as
    OpenAPI 3.0.3 reads `nullable`: it adds null to the `type` beside it,
    and does nothing without one (beside an allOf, say), as the clients
    generated from the document read it."""
    if isinstance(node, list):
        return [as_json_schema(v) for v in node]
    if not isinstance(node, dict):
        return node
    out = {k: as_json_schema(v) for k, v in node.items() if k != "nullable"}
    if node.get("nullable") and isinstance(node.get("type"), str):
        out["type"] = [node["type"], "null"]
        if "enum" in out:
            out["enum"] = out["enum"] + [None]
    return out


class Document:
    def __init__(self, doc):
        self.doc = doc
        self.root = as_json_schema(copy.deepcopy(doc))
        self.seen = set()

    def resolve(self, node):
        while "$ref" in node:
            target = self.doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            node = target
        return node

    def operation(self, method, path):
        for template, item in self.doc["paths"].items():
            pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
            if re.match(pattern, path) and method.lower() in item:
                return template, item[method.lower()]
        return None, None

    def hold(self, method, path, status, content_type, body):
        template, op = self.operation(method, path)
        if op is None:
            fail(f"{method} {path} answered {status}, but the document has no such operation")
            return
        response = op["responses"].get(str(status))
        if response is None:
            fail(f"{method} {template} answered {status}, which the document does not list")
            return
        self.seen.add((method, template, status))
        response = self.resolve(response)
        media = content_type.split(";")[0].strip()
        content = response.get("content", {})
        if media not in content:
            fail(f"{method} {template} {status}: {media} is not documented ({list(content)})")
            return
        schema = as_json_schema(content[media]["schema"])
        value = body if media == "text/plain" else json.loads(body)
        # References resolve against the whole document, translated.
        validator = jsonschema.Draft4Validator({**schema, "components": self.root["components"]})
        for error in validator.iter_errors(value):
            fail(f"{method} {template} {status}: {error.message} in {body[:200]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    doc_path, keyresp, admin, verifier = sys.argv[1:5]
    doc = yaml.safe_load(Path(doc_path).read_text())
    lint(doc)
    document = Document(doc)

    work = Path(tempfile.mkdtemp(prefix="keyresp-openapi-"))
    # It holds a fleet key and a store: gone however the round ends.
    atexit.register(shutil.rmtree, work, True)
    url = f"sqlite:{work}/fleet.db"
    key = work / "fleet.key"

    def run(*words):
        return subprocess.run([str(w) for w in words], check=True, capture_output=True, text=True).stdout

    run(admin, "fleet-key", key)
    for serial in ("SN-1", "SN-2"):
        run(admin, "provision", "--store", url, "--fleet-key", key, "--serial", serial, "--count", "1024",
            work / f"{serial}.bin")
    check = run(admin, "token", "--store", url, "--name", "backend", "--role", "check").strip()
    admin_token = run(admin, "token", "--store", url, "--name", "ops", "--role", "admin").strip()

    port = free_port()
    log = open(work / "log", "w")
    proc = subprocess.Popen([verifier, "--store", url, "--fleet-key", str(key), "--listen", f"127.0.0.1:{port}",
                             "--unit-challenges-per-minute", "20"], stderr=log)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(200):
            try:
                urllib.request.urlopen(base + "/healthz", timeout=2)
                break
            except OSError:
                time.sleep(0.05)

        def call(method, path, token=None, body=None, key=None):
            data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
            req = urllib.request.Request(base + path, data=data, method=method)
            if token:
                req.add_header("Authorization", "Bearer " + token)
            if key:
                req.add_header("Idempotency-Key", key)
            if data is not None:
                req.add_header("Content-Type", "application/json")
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    status, ctype, text = r.status, r.headers.get("Content-Type", ""), r.read().decode()
            except urllib.error.HTTPError as e:
                status, ctype, text = e.code, e.headers.get("Content-Type", ""), e.read().decode()
            document.hold(method, path, status, ctype, text)
            return status, text

        def answer(serial, challenge):
            out = run(keyresp, "f1", work / f"{serial}.bin", challenge["challenge"], str(challenge["index"]))
            return out[out.index("f1rsp:"):].strip()

        # The flows, and each refusal.
        status, text = call("POST", "/v1/challenges", check, {"unit": "SN-1"})
        c = json.loads(text)
        call("POST", "/v1/checks", check, {"challenge_id": c["challenge_id"], "answer": answer("SN-1", c)})
        call("POST", "/v1/checks", check, {"challenge_id": c["challenge_id"], "answer": answer("SN-1", c)})
        call("POST", "/v1/challenges", check, {})
        call("POST", "/v1/checks", check, {"challenge_id": "0" * 32, "answer": answer("SN-1", c)})
        call("POST", "/v1/challenges", check, {"unit": "nobody"})
        call("POST", "/v1/challenges", check, {"unit": 7})
        call("POST", "/v1/challenges", check, b"{")
        call("POST", "/v1/checks", check, {"challenge_id": "xyz", "answer": "x"})
        for path in ("/v1/challenges", "/v1/checks"):
            call("POST", path, check, b" " * 5000)
            call("POST", path, None, {})
            call("POST", path, admin_token, {})
        # Sent again with their keys: the same answers; a key with another body, 422.
        first = call("POST", "/v1/challenges", check, {"unit": "SN-2"}, key='"openapi-1"')
        if call("POST", "/v1/challenges", check, {"unit": "SN-2"}, key='"openapi-1"') != first:
            fail("a challenge sent again with its key got another answer")
        call("POST", "/v1/challenges", check, {}, key='"openapi-1"')
        c2 = json.loads(first[1])
        keyed = {"challenge_id": c2["challenge_id"], "answer": answer("SN-2", c2)}
        first = call("POST", "/v1/checks", check, keyed, key='"openapi-2"')
        if call("POST", "/v1/checks", check, keyed, key='"openapi-2"') != first or '"valid"' not in first[1]:
            fail(f"a check sent again with its key got another answer than {first}")
        call("POST", "/v1/checks", check, {"challenge_id": c2["challenge_id"], "answer": answer("SN-1", c)},
             key='"openapi-2"')
        call("POST", "/v1/checks", check, keyed, key="openapi-3")
        call("GET", "/v1/units/SN-1", admin_token)
        call("GET", "/v1/units/SN-1", check)
        call("GET", "/v1/units/nobody", admin_token)
        # Five wrong answers lock SN-1: a challenge is then refused (409).
        for _ in range(5):
            _, text = call("POST", "/v1/challenges", check, {"unit": "SN-1"})
            w = json.loads(text)
            call("POST", "/v1/checks", check, {"challenge_id": w["challenge_id"], "answer": answer("SN-2", w)})
        call("POST", "/v1/challenges", check, {"unit": "SN-1"})
        call("POST", "/v1/units/SN-1/unlock", admin_token, {})
        # SN-1 retired: its open challenge answers unit_retired, a new one is
        # refused (409), and the unit shows since when and why.
        _, text = call("POST", "/v1/challenges", check, {"unit": "SN-1"})
        open_one = json.loads(text)
        run(admin, "retire", "--store", url, "--serial", "SN-1", "--reason", "returned")
        _, text = call("POST", "/v1/checks", check,
                       {"challenge_id": open_one["challenge_id"], "answer": answer("SN-1", open_one)})
        if '"unit_retired"' not in text:
            fail("an answer of a retired unit was " + text)
        call("POST", "/v1/challenges", check, {"unit": "SN-1"})
        _, text = call("GET", "/v1/units/SN-1", admin_token)
        if json.loads(text)["retired"]["reason"] != "returned":
            fail("the retired unit shows " + text)
        run(admin, "retire", "--store", url, "--serial", "SN-1", "--undo")
        # SN-1 renewed: shown pending, then current once its new file answered.
        run(admin, "renew", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count", "2048",
            work / "SN-1.new.bin")
        _, text = call("GET", "/v1/units/SN-1", admin_token)
        if json.loads(text)["renewal"]["records"] != 2048:
            fail("the renewed unit shows " + text)
        _, text = call("POST", "/v1/challenges", check, {"unit": "SN-1"})
        renewed = json.loads(text)
        _, text = call("POST", "/v1/checks", check,
                       {"challenge_id": renewed["challenge_id"], "answer": answer("SN-1.new", renewed)})
        if '"valid"' not in text:
            fail("an answer from the renewed file was " + text)
        _, text = call("GET", "/v1/units/SN-1", admin_token)
        if json.loads(text)["renewal"] is not None or json.loads(text)["records"] != 2048:
            fail("the unit whose new file answered shows " + text)
        # Past the rate for SN-2 (429).
        for _ in range(21):
            status, _ = call("POST", "/v1/challenges", check, {"unit": "SN-2"})
        if status != 429:
            fail(f"21 challenges a minute for one unit answered {status}, not 429")
        call("GET", "/healthz")
        call("GET", "/readyz")
        status, metrics = call("GET", "/metrics")
        promtool = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
        if promtool.returncode != 0:
            fail("promtool check metrics: " + promtool.stdout + promtool.stderr)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        log.close()

    wanted = {("POST", "/v1/challenges", s) for s in (201, 400, 401, 403, 404, 409, 413, 422, 429)}
    wanted |= {("POST", "/v1/checks", s) for s in (200, 400, 401, 403, 413, 422)}
    wanted |= {("GET", "/v1/units/{serial}", s) for s in (200, 403, 404)}
    wanted |= {("POST", "/v1/units/{serial}/unlock", 200), ("GET", "/healthz", 200), ("GET", "/readyz", 200),
               ("GET", "/metrics", 200)}
    for missing in sorted(wanted - document.seen, key=str):
        fail(f"no request of the round was answered {missing}")
    if FAILURES:
        sys.exit(f"{len(FAILURES)} failures")
    print(f"{len(document.seen)} kinds of answers held against the document")


if __name__ == "__main__":
    main()
