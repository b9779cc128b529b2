#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The fleet's keys in a PKCS#11 token against the key file: checks a
second at 1, 8 and 64 clients on SQLite and PostgreSQL, the verifier on
the fleet key file and then on a SoftHSM2 token holding the same fleet's
keys, in the same run, and the module calls each check made.

The load is bench/verifier.py's (wrk posting real answers, each once); the
calls are the verifier's own count (/metrics, keyresp_token_calls_total)
over the checks it judged. Run by bench/key_custody.sh, which builds what it
needs; writes build/bench/key_custody.md."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import verifier as vb  # noqa: E402

MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def softhsm_token(work):
    """A SoftHSM2 token in `work`, its PIN in a file; SOFTHSM2_CONF set for
    every program started from here."""
    tokens = work / "tokens"
    tokens.mkdir()
    conf = work / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    os.environ["SOFTHSM2_CONF"] = str(conf)
    vb.run(["softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin", "bench-so", "--pin",
            "bench-pin"])
    pin = work / "token.pin"
    pin.write_text("bench-pin\n")
    pin.chmod(0o600)
    return f"pkcs11:token=bench;object=fleet?module-path={MODULE}&pin-source=file:{pin}"


def counters(port):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    valid = int(re.search(r'keyresp_checks_total\{verdict="valid"\} (\d+)', text).group(1))
    calls = re.search(r"keyresp_token_calls_total (\d+)", text)
    return valid, int(calls.group(1)) if calls else 0


def one_run(name, url, key_file, names_key, clients):
    """checks/s, p50 µs, p99 µs, module calls a check, wrk's CPU in cores."""
    need = int(6000 * ARGS.seconds) if clients > 1 else int(2500 * ARGS.seconds)
    answers = vb.BENCH / f"token-answers-{name}-{clients}"
    vb.tool("prepare", url, key_file, vb.UNITS, need, answers)
    token = vb.run([vb.BUILD / "keyresp-admin", "token", "--store", url, "--name", f"bench{clients}", "--role",
                    "check"]).strip()
    v = vb.Verifier(url, names_key, str(vb.BENCH / f"token-verifier-{name}-{clients}.log"))
    try:
        valid0, calls0 = counters(v.port)
        cpu0 = vb.child_cpu_seconds()
        rate, p50, p99 = vb.wrk(v.port, answers, token, clients, ARGS.seconds)
        wrk_cores = (vb.child_cpu_seconds() - cpu0) / ARGS.seconds
        valid1, calls1 = counters(v.port)
    finally:
        v.stop()
    return rate, p50, p99, (calls1 - calls0) / max(valid1 - valid0, 1), wrk_cores


def main():
    vb.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-token-", dir=vb.BENCH))
    key_file = work / "fleet.key"
    uri = softhsm_token(work)
    print(vb.run([vb.BUILD / "keyresp-admin", "fleet-key", "--pkcs11", uri, key_file]).strip(), file=sys.stderr)
    pg = vb.Postgres(None)
    rows = []
    try:
        for engine in ARGS.engines:
            for clients in ARGS.clients:
                row = [engine, clients]
                for source, names_key in (("file", key_file), ("token", uri)):
                    db = f"{source}{clients}"
                    url = f"sqlite:{work}/{db}.db" if engine == "SQLite" else pg.createdb(db)
                    row.append(one_run(f"{engine}-{source}", url, key_file, names_key, clients))
                    print(f"{engine} {clients} clients, {source}: {row[-1][0]:.0f} checks/s, "
                          f"{row[-1][3]:.1f} calls a check", file=sys.stderr)
                rows.append(row)
    finally:
        pg.stop()
    write(rows)


def write(rows):
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    softhsm = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "softhsm2"], capture_output=True,
                             text=True).stdout or "?"
    lines = ["| engine | clients | file: checks/s | p50 ms | p99 ms | token: checks/s | p50 ms | p99 ms |"
             " token ÷ file | module calls a check | wrk's cores (file, token) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for engine, clients, file, token in rows:
        lines.append(f"| {engine} | {clients} | {file[0]:,.0f} | {file[1] / 1000:.2f} | {file[2] / 1000:.2f} |"
                     f" {token[0]:,.0f} | {token[1] / 1000:.2f} | {token[2] / 1000:.2f} | {token[0] / file[0]:.2f} |"
                     f" {token[3]:.1f} | {file[4]:.2f}, {token[4]:.2f} |")
    lines += ["", f"Measured on {cpu}, {os.cpu_count()} cores; {ARGS.seconds} s a run with wrk; SoftHSM2 "
              f"{softhsm} ({MODULE}), the verifier with its default workers."]
    (vb.BENCH / "key_custody.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--engines", default=["SQLite", "PostgreSQL"], type=lambda v: v.split(","))
    parser.add_argument("--clients", default=vb.CLIENTS, type=lambda v: [int(c) for c in v.split(",")])
    ARGS = parser.parse_args()
    vb.ARGS = argparse.Namespace(verifier_options=[])
    main()
