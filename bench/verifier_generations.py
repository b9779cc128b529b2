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
as bench/verifier_keys.py runs its own. Writes
build/bench/verifier-generations.md.

  sh bench/verifier_generations.sh [--seconds N] [--clients 8,64] [--engines sqlite,postgresql]
"""
import argparse
import shutil
import tempfile
from pathlib import Path

import verifier as vb
import verifier_keys as vk

MODES = ("one", "three")
COLUMNS = {"column": "keys loaded", "ratio": "× one key",
           "what": {"one": "generation 1's", "three": "generations 1, 2 and 3"}}


def main():
    vb.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-generations-", dir=vb.BENCH))
    key = work / "fleet.key"
    later = [work / "fleet-2.key", work / "fleet-3.key"]
    for k in [key, *later]:
        vb.run([vb.BUILD / "keyresp-admin", "fleet-key", k])

    def rotated(url, mode):
        """Both modes on a store that knows three generations; the verifier
        given the later keys too in mode three."""
        for k in later:
            vb.run([vb.BUILD / "keyresp-admin", "fleet-key", "--store", url, "--rotate", k])
        return ([w for k in later for w in ("--fleet-key", k)] if mode == "three" else []), "plain"

    rows = []
    if "sqlite" in ARGS.engines:
        rows += vk.engine_rows("SQLite", lambda n: f"sqlite:{work}/{n}.db", key, work, lambda clients: 40000,
                               MODES, rotated)
    if "postgresql" in ARGS.engines:
        pg = vb.Postgres(None)
        try:
            rows += vk.engine_rows("PostgreSQL", pg.createdb, key, work,
                                   lambda clients: 12000 if clients < 64 else 30000, MODES, rotated)
        finally:
            pg.stop()
    vk.write(rows, "verifier-generations.md", "one", COLUMNS)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--clients", default=(8, 64), type=lambda v: [int(c) for c in v.split(",")])
    parser.add_argument("--engines", default="sqlite,postgresql", type=lambda v: v.split(","))
    ARGS = parser.parse_args()
    vk.ARGS = ARGS
    vb.ARGS = argparse.Namespace(verifier_options=[])
    main()
