#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""What holding several generations of the fleet key costs a check: checks a
second with one key loaded and with three.

On each engine (a SQLite file; a PostgreSQL server of its own), a store
whose units are of generation 1 and that knows generations 2 and 3 (two
rotations), one verifier given generation 1's key alone or all three
keys (each answer's record_id is then decrypted under three keys, and
three candidate units read), and wrk posting real answers, each once, at
8 and 64 clients; the modes in turns, three times each, within one run,
so that the machine's noise falls on both alike; each run on a store and
a verifier of its own. Each row gives the better of its three runs and
the cores that wrk, the verifier and the PostgreSQL server took. Writes
build/bench/verifier-generations.md.

  sh bench/verifier_generations.sh [--seconds N] [--clients 8,64] [--engines sqlite,postgresql]
"""
import argparse
import re
import shutil
import sys
import tempfile
from pathlib import Path

import verifier as vb

ROOT = vb.ROOT
MODES = ("one", "three")
ROUNDS = 3


def wrk(port, answers, token, clients, seconds, mode):
    threads = min(clients, 2)
    out = vb.run(["wrk", "-t", threads, "-c", clients, "-d", f"{seconds}s", "--latency", "-s",
                  ROOT / "bench" / "verifier.lua", f"http://127.0.0.1:{port}", "--", answers, token, threads, "plain"])
    m = re.search(r"keyresp valid (\d+) failed (\d+) p50_us (\d+) p99_us (\d+)", out)
    if int(m.group(2)):
        raise SystemExit(f"wrk: {m.group(2)} checks were not valid ({mode}; too few answers prepared?)")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(m.group(3)), int(m.group(4))


def engine_rows(name, url_for, key, later, work, per_second):
    """The better of ROUNDS runs for each mode, each run on a store and a
    verifier of its own (the same state for both modes), the modes'
    order turned round every round."""
    best = {}
    for clients in ARGS.clients:
        need = int(per_second(clients) * ARGS.seconds)
        for r in range(ROUNDS):
            for mode in (MODES if r % 2 == 0 else MODES[::-1]):
                url = url_for(f"{name}-{clients}-{mode}-{r}".lower())
                answers = work / f"answers-{name}-{clients}-{mode}-{r}"
                vb.tool("prepare", url, key, vb.UNITS, need, answers)
                token = vb.run([vb.BUILD / "keyresp-admin", "token", "--store", url, "--name", "bench", "--role",
                                "check"]).strip()
                for k in later:
                    vb.run([vb.BUILD / "keyresp-admin", "fleet-key", "--store", url, "--rotate", k])
                more = [w for k in later for w in ("--fleet-key", k)] if mode == "three" else []
                v = vb.Verifier(url, key, str(work / f"verifier-{name}.log"), more)
                try:
                    cpu = vb.cpu_use(v.proc.pid)
                    rate, p50, p99 = wrk(v.port, answers, token, clients, ARGS.seconds, mode)
                    cores = cpu.cores()
                finally:
                    v.stop()
                print(f"{name} {clients} clients, {mode}: {rate:.0f} checks/s", file=sys.stderr)
                if (clients, mode) not in best or rate > best[(clients, mode)][0]:
                    best[(clients, mode)] = (rate, p50, p99, cores)
    return [(name, clients, mode, *best[(clients, mode)]) for clients in ARGS.clients for mode in MODES]


def main():
    vb.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-keys-", dir=vb.BENCH))
    key = work / "fleet.key"
    vb.run([vb.BUILD / "keyresp-admin", "fleet-key", key])
    later = [work / "fleet-2.key", work / "fleet-3.key"]
    for k in later:
        vb.run([vb.BUILD / "keyresp-admin", "fleet-key", k])
    rows = []
    if "sqlite" in ARGS.engines:
        rows += engine_rows("SQLite", lambda n: f"sqlite:{work}/{n}.db", key, later, work, lambda clients: 40000)
    if "postgresql" in ARGS.engines:
        pg = vb.Postgres(None)
        try:
            rows += engine_rows("PostgreSQL", pg.createdb, key, later, work,
                                lambda clients: 12000 if clients < 64 else 30000)
        finally:
            pg.stop()
    write(rows)
    shutil.rmtree(work, ignore_errors=True)


def write(rows):
    plain = {(r[0], r[1]): r[3] for r in rows if r[2] == "one"}
    lines = ["| engine | clients | keys loaded | checks/s | p50 ms | p99 ms | × one key |"
             " cores: wrk / verifier / server / machine |",
             "|---|---:|---|---:|---:|---:|---:|---|"]
    for name, clients, mode, rate, p50, p99, cores in rows:
        what = "generation 1's" if mode == "one" else "generations 1, 2 and 3"
        lines.append(f"| {name} | {clients} | {what} | {rate:,.0f} | {p50 / 1000:.2f} | {p99 / 1000:.2f} |"
                     f" {rate / plain[(name, clients)]:.2f} | " + " / ".join(f"{c:.2f}" for c in cores) + " |")
    lines += ["", f"Machine: {vb.machine()}; {ARGS.seconds} s a run, the better of {ROUNDS} runs a row, the modes"
              " in turns."]
    (vb.BENCH / "verifier-generations.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--clients", default=(8, 64), type=lambda v: [int(c) for c in v.split(",")])
    parser.add_argument("--engines", default="sqlite,postgresql", type=lambda v: v.split(","))
    ARGS = parser.parse_args()
    vb.ARGS = argparse.Namespace(verifier_options=[])
    main()
