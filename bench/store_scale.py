#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The store at a factory's rate and at a fleet's size, on SQLite and
PostgreSQL, each beside its engine's own speed in the same run:

- provisioning: units registered a second by 1 and 8 stations (connections
  of their own), a unit a call as before and a batch a call as
  keyresp-admin provision --folder does, beside the engine's bulk insert
  of the same rows (COPY on PostgreSQL; one transaction of prepared
  inserts on SQLite);
- size and lookups: bytes a unit, indexes included, and the verifier's
  check latency at 64 clients on a store of --small units and on one of
  --large units (challenges spread over the whole range).

Run by bench/store_scale.sh; writes build/bench/store_scale.md."""
import argparse
import re
import resource
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import verifier as v  # noqa: E402  the cluster, the verifier and wrk as the check benchmark runs them


def cpu_seconds():
    """This process's children's CPU so far (the bench tool, wrk, psql)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def provisioning(url, key, count, stations, batch):
    out = v.tool("units", url, key, str(count), str(stations), str(batch))
    return count / float(re.search(r"seconds ([\d.]+)", out).group(1))


def sqlite_bulk(path, count):
    """The same rows in one transaction of prepared inserts, WAL and FULL
    sync as the store runs."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE units (serial TEXT PRIMARY KEY, unit_number INTEGER NOT NULL UNIQUE,"
               " records INTEGER, next_index INTEGER, failures INTEGER, locked INTEGER, imported INTEGER)")
    started = time.monotonic()
    with db:
        db.executemany("INSERT INTO units VALUES (?, ?, 100000, 0, 0, 0, 0)",
                       ((v.serial_of(n), n) for n in range(count)))
    took = time.monotonic() - started
    db.close()
    return count / took


def postgres_bulk(pg, name, count):
    """The same rows by COPY into a table like the store's."""
    pg.psql(name, "CREATE TABLE units (unit_number BIGINT NOT NULL UNIQUE, challenges_until BIGINT NOT NULL,"
                  " records INTEGER NOT NULL, next_index INTEGER NOT NULL, failures INTEGER NOT NULL,"
                  " locked SMALLINT NOT NULL, imported SMALLINT NOT NULL, serial TEXT PRIMARY KEY)")
    rows = "".join(f"{n}\t0\t100000\t0\t0\t0\t0\t{v.serial_of(n)}\n" for n in range(count))
    started = time.monotonic()
    v.run(["psql", "-X", "-q", "-h", pg.dir, "-U", "postgres", "-d", name, "-c", "COPY units FROM STDIN"],
          input=rows)
    return count / (time.monotonic() - started)


def provisioning_rows(pg, key, work):
    rows = []
    for engine in ("SQLite", "PostgreSQL"):
        if engine.lower() not in ARGS.engines:
            continue
        n = 0

        def url():
            nonlocal n
            n += 1
            return f"sqlite:{work}/p{n}.db" if engine == "SQLite" else pg.createdb(f"p{n}")

        floor = (sqlite_bulk(str(work / "bulk.db"), ARGS.provision) if engine == "SQLite"
                 else postgres_bulk(pg, pg.createdb("bulk") and "bulk", ARGS.provision))
        for stations in (1, 8):
            one = provisioning(url(), key, ARGS.provision // 10, stations, 1)
            cpu = cpu_seconds()
            started = time.monotonic()
            batched = provisioning(url(), key, ARGS.provision, stations, ARGS.batch)
            tool_cpu = (cpu_seconds() - cpu) / (time.monotonic() - started)
            rows.append((engine, stations, one, batched, floor, tool_cpu))
            print(f"{engine} {stations} stations: {one:.0f} units/s a unit a call, {batched:.0f} units/s "
                  f"{ARGS.batch} a call, bulk {floor:.0f}/s", file=sys.stderr)
    return rows


def scale_row(engine, url, key, units, size_of, rebuilt_size_of=None):
    """The store's bytes a unit after `units` were registered (and after its
    indexes were rebuilt, where the engine's indexes keep the slack that
    four stations inserting at four places leave), and the verifier's
    checks at 64 clients on it."""
    v.tool("units", url, key, str(units), "4", str(ARGS.batch))
    size = size_of()
    rebuilt = rebuilt_size_of() if rebuilt_size_of else None
    stride = max(1, units // v.UNITS)
    answers = v.BENCH / f"scale-{engine}-{units}"
    need = 12000 * ARGS.seconds
    v.tool("prepare", url, key, str(v.UNITS), str(need), answers, str(stride))
    token = v.run([v.BUILD / "keyresp-admin", "token", "--store", url, "--name", f"scale{units}", "--role",
                   "check"]).strip()
    server = v.Verifier(url, key, str(v.BENCH / f"verifier-scale-{engine}-{units}.log"))
    try:
        rate, p50, p99 = v.wrk(server.port, answers, token, 64, ARGS.seconds)
    finally:
        server.stop()
    print(f"{engine} {units} units: {size / units:.1f} bytes a unit"
          + (f" ({rebuilt / units:.1f} rebuilt)" if rebuilt else "")
          + f", {rate:.0f} checks/s, p50 {p50} µs, p99 {p99} µs", file=sys.stderr)
    return engine, units, size / units, rebuilt / units if rebuilt else None, rate, p50, p99


def scale_rows(pg, key, work):
    rows = []
    for units in (n for n in (ARGS.small, ARGS.large) if n):
        if "sqlite" in ARGS.engines:
            db = work / f"s{units}.db"
            rows.append(scale_row("SQLite", f"sqlite:{db}", key, units, lambda: v.store_bytes(db)))
        if "postgresql" in ARGS.engines:
            name = f"s{units}"
            url = pg.createdb(name)

            def size(name=name):
                pg.psql(name, "VACUUM ANALYZE")  # the visibility and free space maps, as a store in use has them
                return int(pg.psql(name, f"SELECT pg_database_size('{name}') - pg_database_size('postgres')"))

            def rebuilt(name=name):
                pg.psql(name, "REINDEX TABLE CONCURRENTLY units")  # as docs/operating.md tells after provisioning
                return size(name)
            rows.append(scale_row("PostgreSQL", url, key, units, size, rebuilt))
    return rows


def main():
    v.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-scale-", dir=v.BENCH))
    key = work / "fleet.key"
    v.run([v.BUILD / "keyresp-admin", "fleet-key", key])
    pg = v.Postgres(None)
    try:
        provision = provisioning_rows(pg, key, work) if ARGS.provision else []
        scale = scale_rows(pg, key, work) if ARGS.large else []
    finally:
        pg.stop()
    lines = ["| engine | stations | units/s, a unit a call | units/s, %d a call | bulk insert units/s | "
             "× bulk | bench tool's CPU (cores) |" % ARGS.batch, "|---|---:|---:|---:|---:|---:|---:|"]
    for engine, stations, one, batched, floor, cpu in provision:
        lines.append(f"| {engine} | {stations} | {one:,.0f} | {batched:,.0f} | {floor:,.0f} | {batched / floor:.2f} "
                     f"| {cpu:.2f} |")
    lines += ["", "| engine | units | bytes a unit | indexes rebuilt | checks/s at 64 clients | p50 ms | p99 ms |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for engine, units, per_unit, rebuilt, rate, p50, p99 in scale:
        lines.append(f"| {engine} | {units:,} | {per_unit:.1f} | {f'{rebuilt:.1f}' if rebuilt else '—'} | {rate:,.0f} "
                     f"| {p50 / 1000:.2f} | {p99 / 1000:.2f} |")
    lines += ["", f"Measured on {v.machine()}; {ARGS.provision:,} units a provisioning run "
                  f"({ARGS.provision // 10:,} a unit a call), {ARGS.seconds} s of checks a size."]
    (v.BENCH / "store_scale.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    shutil.rmtree(work, ignore_errors=True)  # a store of 10^7 units is most of a gigabyte


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--provision", type=int, default=100000, help="units a provisioning run (0: none)")
    parser.add_argument("--batch", type=int, default=500, help="units a call when batched")
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--large", type=int, default=10000000, help="units of the large store (0: no size runs)")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--engines", default="sqlite,postgresql", type=lambda e: e.split(","))
    ARGS = parser.parse_args()
    v.ARGS = argparse.Namespace(verifier_options=[])
    main()
