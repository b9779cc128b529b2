#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The fleet's view at a fleet's size, on SQLite and PostgreSQL: a store of
--units units in every state (records left in every band, renewals
pending, locked, retired), and on it

- a scrape of /metrics with the fleet's gauges, beside /healthz (which
  reads nothing either) on the same connection: the scrape reads the
  numbers of the background walk, never the store;
- what one scrape would cost if it counted the store itself (the one
  aggregate statement that counts the bands), for comparison;
- the background walk: the verifier's CPU with it (a page of 10,000 units
  a second) and without it, over the same seconds;
- keyresp-admin units --records-left-below 100 over the whole store: units
  a second and its peak memory;
- and on a store of --renewals units, keyresp-admin renew --folder of them
  all beside keyresp-admin provision --folder of as many: units a second.

The units are written with SQL straight into a store that keyresp-admin
made (the provisioning path's rate is bench/store_scale.py's subject).
Run by bench/fleet_census.sh; writes build/bench/fleet_census.md."""
import argparse
import http.client
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import verifier as v  # noqa: E402  the cluster and the verifier as the check benchmark runs them

# Unit n: next_index n mod 1024 of 1024 records (every band below 1024
# left), every 97th locked, every 101st retired, every 89th with a renewal
# pending under a number of its own.
SQLITE_FILL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, retired_at, retired_reason,
                   pending_number, pending_records, pending_next, pending_base, pending_at)
SELECT printf('SN-%09d', i), i + 1000, 1024, i % 1024, 0, CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END, 0,
       CASE WHEN i % 101 = 0 THEN 1 END, CASE WHEN i % 101 = 0 THEN 'bench' END,
       CASE WHEN i % 89 = 0 THEN 1099511627776 + i END, CASE WHEN i % 89 = 0 THEN 1024 END,
       CASE WHEN i % 89 = 0 THEN 0 END, CASE WHEN i % 89 = 0 THEN i % 1024 END, CASE WHEN i % 89 = 0 THEN 1 END
FROM n
"""
POSTGRES_FILL = """
INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, retired_at, retired_reason,
                   pending_number, pending_records, pending_next, pending_base, pending_at)
SELECT 'SN-' || lpad(i::text, 9, '0'), i + 1000, 1024, i % 1024, 0, CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END, 0,
       CASE WHEN i % 101 = 0 THEN 1 END, CASE WHEN i % 101 = 0 THEN 'bench' END,
       CASE WHEN i % 89 = 0 THEN 1099511627776 + i END, CASE WHEN i % 89 = 0 THEN 1024 END,
       CASE WHEN i % 89 = 0 THEN 0 END, CASE WHEN i % 89 = 0 THEN i % 1024 END, CASE WHEN i % 89 = 0 THEN 1 END
FROM generate_series(1, {count}) i
"""
# What a scrape that counted the store would run: the bands, the states.
COUNT_ALL = """
SELECT COUNT(*), SUM(CASE WHEN retired_at IS NULL AND records - next_index = 0 THEN 1 ELSE 0 END),
       SUM(CASE WHEN retired_at IS NULL AND records - next_index BETWEEN 1 AND 99 THEN 1 ELSE 0 END),
       SUM(CASE WHEN retired_at IS NULL AND records - next_index BETWEEN 100 AND 999 THEN 1 ELSE 0 END),
       SUM(CASE WHEN retired_at IS NULL AND records - next_index >= 1000 THEN 1 ELSE 0 END),
       SUM(CASE WHEN pending_number IS NOT NULL THEN 1 ELSE 0 END), SUM(locked),
       SUM(CASE WHEN retired_at IS NOT NULL THEN 1 ELSE 0 END)
FROM units
"""


def timed_gets(port, path, count):
    """Mean seconds of a GET over one kept-alive connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    started = time.perf_counter()
    body = b""
    for _ in range(count):
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            raise SystemExit(f"GET {path}: {r.status}")
    took = (time.perf_counter() - started) / count
    c.close()
    return took, body.decode()


def wait_for_gauges(port, deadline_s):
    """Waits for the first whole walk (a page a second), up to deadline_s."""
    started = time.monotonic()
    while time.monotonic() - started < deadline_s:
        _, text = timed_gets(port, "/metrics", 1)
        if "keyresp_fleet_units " in text:
            return time.monotonic() - started
        time.sleep(1)
    return None


def engine_row(engine, url, key, fill, count_all, work):
    v.run([v.BUILD / "keyresp-admin", "provision", "--store", url, "--fleet-key", key, "--serial", "FIRST", "--count",
           "1024", work / f"{engine}-first.bin"])
    started = time.monotonic()
    fill()
    filled = time.monotonic() - started
    started = time.monotonic()
    count_all()
    counted = time.monotonic() - started

    rows = {}
    for census in ("10000", "0"):
        server = v.Verifier(url, key, str(work / f"verifier-{engine}-{census}.log"),
                            ["--census-units-per-second", census])
        try:
            time.sleep(2)
            before = v.process_cpu(server.proc.pid)
            server_before = v.server_cpu()
            time.sleep(ARGS.idle)
            rows[census] = (v.process_cpu(server.proc.pid) - before) / ARGS.idle
            rows[census + "server"] = (v.server_cpu() - server_before) / ARGS.idle
            metrics, _ = timed_gets(server.port, "/metrics", ARGS.scrapes)
            health, _ = timed_gets(server.port, "/healthz", ARGS.scrapes)
            rows[census + "scrape"] = (metrics, health)
        finally:
            server.stop()
    listed = work / f"{engine}-listed"
    started = time.monotonic()
    with open(listed, "w") as out:
        lister = subprocess.Popen([v.BUILD / "keyresp-admin", "units", "--store", url, "--records-left-below", "100"],
                                  stdout=out)
        _, status, usage = os.wait4(lister.pid, 0)  # this one process's peak memory
        lister.returncode = os.waitstatus_to_exitcode(status)
    if lister.returncode != 0:
        raise SystemExit(f"keyresp-admin units ended with {lister.returncode}")
    took = time.monotonic() - started
    rss_kib = usage.ru_maxrss
    lines = sum(1 for _ in open(listed))
    metrics, health = rows["10000scrape"]
    print(f"{engine}: filled in {filled:.0f} s; count-all {counted * 1000:.0f} ms; scrape {metrics * 1e6:.0f} µs "
          f"(healthz {health * 1e6:.0f} µs); walk CPU {rows['10000']:.3f} cores (none: {rows['0']:.3f}); "
          f"listing {ARGS.units / took:,.0f} units/s, {lines} listed", file=sys.stderr)
    server = (rows["10000server"], rows["0server"]) if engine == "PostgreSQL" else None
    return engine, metrics, health, counted, rows["10000"], rows["0"], server, ARGS.units / took, lines, rss_kib


def renewal_row(engine, url, key, work):
    """Units a second: provisioned into a folder, then renewed into another."""
    serials = work / f"{engine}-serials"
    serials.write_text("".join(f"SN-R{n:07d}\n" for n in range(ARGS.renewals)))
    rates = []
    for words, folder in ((["provision", "--store", url], "provisioned"), (["renew", "--store", url], "renewed")):
        (work / f"{engine}-{folder}").mkdir()
        started = time.monotonic()
        v.run([v.BUILD / "keyresp-admin", *words, "--fleet-key", key, "--serials", serials, "--count", "1024",
               "--folder", work / f"{engine}-{folder}"])
        rates.append(ARGS.renewals / (time.monotonic() - started))
    print(f"{engine}: provision {rates[0]:,.0f} units/s, renew {rates[1]:,.0f} units/s", file=sys.stderr)
    return engine, rates[0], rates[1]


def main():
    v.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-census-", dir=v.BENCH))
    key = work / "fleet.key"
    v.run([v.BUILD / "keyresp-admin", "fleet-key", key])
    out = []
    renewals = []
    if "sqlite" in ARGS.engines:
        db = work / "census.db"

        def sqlite_fill():
            c = sqlite3.connect(db)
            with c:
                c.execute(SQLITE_FILL.format(count=ARGS.units))
            c.close()

        def sqlite_count():
            c = sqlite3.connect(db)
            c.execute(COUNT_ALL).fetchall()
            c.close()
        if ARGS.units:
            out.append(engine_row("SQLite", f"sqlite:{db}", key, sqlite_fill, sqlite_count, work))
        for end in ("", "-wal", "-shm"):
            Path(f"{db}{end}").unlink(missing_ok=True)
        renewals.append(renewal_row("SQLite", f"sqlite:{work}/renewals.db", key, work))
    if "postgresql" in ARGS.engines:
        pg = v.Postgres(None)
        try:
            url = pg.createdb("census")
            out.append(None if not ARGS.units else engine_row("PostgreSQL", url, key,
                                  lambda: (pg.psql("census", POSTGRES_FILL.format(count=ARGS.units)),
                                           pg.psql("census", "VACUUM ANALYZE")),
                                  lambda: pg.psql("census", COUNT_ALL), work))
            renewals.append(renewal_row("PostgreSQL", pg.createdb("renewals"), key, work))
        finally:
            pg.stop()
    lines = ["| engine | scrape of /metrics µs | /healthz µs | × healthz | a scrape that counted the store ms | "
             "verifier's CPU, walking (cores) | not walking | server's CPU, walking / not | listing units/s | "
             "listing peak RSS MiB |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for engine, metrics, health, counted, walking, idle, server, listing, _, rss in filter(None, out):
        on_server = f"{server[0]:.3f} / {server[1]:.3f}" if server else "— (in the verifier)"
        lines.append(f"| {engine} | {metrics * 1e6:.0f} | {health * 1e6:.0f} | {metrics / health:.2f} | "
                     f"{counted * 1000:,.0f} | {walking:.3f} | {idle:.3f} | {on_server} | {listing:,.0f} | "
                     f"{rss / 1024:.0f} |")
    lines += ["", "| engine | provision --folder units/s | renew --folder units/s | renew ÷ provision |",
              "|---|---:|---:|---:|"]
    for engine, provisioned, renewed in renewals:
        lines.append(f"| {engine} | {provisioned:,.0f} | {renewed:,.0f} | {renewed / provisioned:.2f} |")
    lines += ["", f"Measured on {v.machine()}; {ARGS.units:,} units, {ARGS.scrapes} scrapes of each path on one "
                  f"connection, {ARGS.idle} s of CPU a mode; the load generator is this script's loop "
                  f"(one connection, one request at a time); {ARGS.renewals:,} units provisioned and renewed, "
                  f"1,024 records each."]
    (v.BENCH / "fleet_census.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    shutil.rmtree(work, ignore_errors=True)  # the fleet key, and stores of most of a gigabyte


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=10000000, help="units of the census's store (0: none)")
    parser.add_argument("--scrapes", type=int, default=500)
    parser.add_argument("--idle", type=int, default=20, help="seconds the verifier's CPU is measured a mode")
    parser.add_argument("--renewals", type=int, default=10000, help="units provisioned and renewed")
    parser.add_argument("--engines", default="sqlite,postgresql")
    ARGS = parser.parse_args()
    v.ARGS = argparse.Namespace(verifier_options=[])
    main()
