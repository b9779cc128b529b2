#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""What an Idempotency-Key costs a check: checks a second with and without.

On each engine (a SQLite file; a PostgreSQL server of its own), one
verifier, and wrk posting real answers, each once, at 8 and 64 clients:
every check plain, then every check with an Idempotency-Key of its own
(the response kept with it in the check's transaction), in turns, three
times each, within one run, so that the machine's noise falls on both
alike; each run on a store and a verifier of its own. Each row gives the
better of its three runs and the cores that wrk, the verifier and the
PostgreSQL server took. Writes build/bench/verifier-keys.md.

  sh bench/verifier_keys.sh [--seconds N] [--clients 8,64] [--engines sqlite,postgresql]
"""
import argparse
import re
import shutil
import sys
import tempfile
from pathlib import Path

import verifier as vb

ROOT = vb.ROOT
MODES = ("plain", "key")
ROUNDS = 3


def wrk(port, answers, token, clients, seconds, mode):
    threads = min(clients, 2)
    out = vb.run(["wrk", "-t", threads, "-c", clients, "-d", f"{seconds}s", "--latency", "-s",
                  ROOT / "bench" / "verifier.lua", f"http://127.0.0.1:{port}", "--", answers, token, threads, mode])
    m = re.search(r"keyresp valid (\d+) failed (\d+) p50_us (\d+) p99_us (\d+)", out)
    if int(m.group(2)):
        raise SystemExit(f"wrk: {m.group(2)} checks were not valid ({mode}; too few answers prepared?)")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(m.group(3)), int(m.group(4))


def plain_or_keyed(url, mode):
    """This benchmark's modes: the verifier as it is, wrk keyed or not."""
    return [], mode


def engine_rows(name, url_for, key, work, per_second, modes=MODES, setup=plain_or_keyed):
    """The better of ROUNDS runs for each mode, each run on a store and a
    verifier of its own (the same state for both modes), the modes'
    order turned round every round. setup(url, mode), once the store is
    prepared: the verifier's further words and wrk's mode (bench/verifier_
    generations.py compares other modes the same way)."""
    best = {}
    for clients in ARGS.clients:
        need = int(per_second(clients) * ARGS.seconds)
        for r in range(ROUNDS):
            for mode in (modes if r % 2 == 0 else modes[::-1]):
                url = url_for(f"{name}-{clients}-{mode}-{r}".lower())
                answers = work / f"answers-{name}-{clients}-{mode}-{r}"
                vb.tool("prepare", url, key, vb.UNITS, need, answers)
                token = vb.run([vb.BUILD / "keyresp-admin", "token", "--store", url, "--name", "bench", "--role",
                                "check"]).strip()
                words, wrk_mode = setup(url, mode)
                v = vb.Verifier(url, key, str(work / f"verifier-{name}.log"), words)
                try:
                    cpu = vb.cpu_use(v.proc.pid)
                    rate, p50, p99 = wrk(v.port, answers, token, clients, ARGS.seconds, wrk_mode)
                    cores = cpu.cores()
                finally:
                    v.stop()
                print(f"{name} {clients} clients, {mode}: {rate:.0f} checks/s", file=sys.stderr)
                if (clients, mode) not in best or rate > best[(clients, mode)][0]:
                    best[(clients, mode)] = (rate, p50, p99, cores)
    return [(name, clients, mode, *best[(clients, mode)]) for clients in ARGS.clients for mode in modes]


def main():
    vb.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-keys-", dir=vb.BENCH))
    key = work / "fleet.key"
    vb.run([vb.BUILD / "keyresp-admin", "fleet-key", key])
    rows = []
    if "sqlite" in ARGS.engines:
        rows += engine_rows("SQLite", lambda n: f"sqlite:{work}/{n}.db", key, work, lambda clients: 40000)
    if "postgresql" in ARGS.engines:
        pg = vb.Postgres(None)
        try:
            rows += engine_rows("PostgreSQL", pg.createdb, key, work, lambda clients: 12000 if clients < 64 else 30000)
        finally:
            pg.stop()
    write(rows)
    shutil.rmtree(work, ignore_errors=True)


KEY_COLUMNS = {"column": "checks", "ratio": "× without a key",
               "what": {"plain": "without a key", "key": "each with an Idempotency-Key"}}


def write(rows, out="verifier-keys.md", base="plain", columns=KEY_COLUMNS):
    """The rows as a table, each beside its engine's and clients' `base`
    mode."""
    plain = {(r[0], r[1]): r[3] for r in rows if r[2] == base}
    lines = [f"| engine | clients | {columns['column']} | checks/s | p50 ms | p99 ms | {columns['ratio']} |"
             " cores: wrk / verifier / server / machine |",
             "|---|---:|---|---:|---:|---:|---:|---|"]
    for name, clients, mode, rate, p50, p99, cores in rows:
        lines.append(f"| {name} | {clients} | {columns['what'][mode]} | {rate:,.0f} | {p50 / 1000:.2f} |"
                     f" {p99 / 1000:.2f} | {rate / plain[(name, clients)]:.2f} | "
                     + " / ".join(f"{c:.2f}" for c in cores) + " |")
    lines += ["", f"Machine: {vb.machine()}; {ARGS.seconds} s a run, the better of {ROUNDS} runs a row, the modes"
              " in turns."]
    (vb.BENCH / out).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--clients", default=(8, 64), type=lambda v: [int(c) for c in v.split(",")])
    parser.add_argument("--engines", default="sqlite,postgresql", type=lambda v: v.split(","))
    ARGS = parser.parse_args()
    vb.ARGS = argparse.Namespace(verifier_options=[])
    main()
