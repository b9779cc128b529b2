#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The verifier's benchmark: checks a second and their latency at 1, 8 and
64 clients, on SQLite and on PostgreSQL, each beside its engine's floor
measured in the same run, and the store's bytes per unit.

Load comes from wrk (bench/verifier.lua posts real answers, each once); the
PostgreSQL floor is pgbench running the statements of a check
(bench/verifier_check.sql) with as many clients; the SQLite floor is the
store's own check, one transaction after another on one connection
(keyresp_verifier_bench floor), which is as fast as SQLite alone goes.

Run by bench/verifier.sh, which builds what it needs; writes
build/bench/verifier.md. Options: --seconds per run, --units for the size
measurement (10^6 by default, which takes some minutes a engine)."""
import argparse
import concurrent.futures
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"
BENCH = ROOT / "build" / "bench"
CLIENTS = (1, 8, 64, 256)
UNITS = 256  # units the answers are spread over


def run(words, **kw):
    done = subprocess.run([str(w) for w in words], capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise SystemExit(f"{words[0]} ended with {done.returncode}: {done.stderr.strip()[-2000:]}")
    return done.stdout


class Postgres:
    """A PostgreSQL cluster of its own in a temporary folder, reached by a
    Unix socket there; run as postgres when we are root."""

    def __init__(self, parent):
        bins = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"))
        self.bin = bins[-1].parent
        self.dir = Path(tempfile.mkdtemp(prefix="keyresp-bench-pg-", dir=parent))
        self.as_user = []
        if os.geteuid() == 0:
            pg = pwd.getpwnam("postgres")
            os.chown(self.dir, pg.pw_uid, pg.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        run(self.as_user + [self.bin / "initdb", "-D", self.dir / "data", "-U", "postgres", "-A", "trust",
                            "--no-sync"])
        run(self.as_user + [self.bin / "pg_ctl", "-D", self.dir / "data", "-l", self.dir / "log", "-w", "-o",
                            f"-k {self.dir} -c listen_addresses='' -c max_connections=300", "start"])

    def createdb(self, name):
        run(self.as_user + [self.bin / "createdb", "-h", self.dir, "-U", "postgres", name])
        return f"postgresql://postgres@/{name}?host={self.dir}"

    def psql(self, db, sql):
        return run(["psql", "-X", "-q", "-t", "-A", "-h", self.dir, "-U", "postgres", "-d", db, "-c", sql])

    def stop(self):
        run(self.as_user + [self.bin / "pg_ctl", "-D", self.dir / "data", "-m", "fast", "-w", "stop"])
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Verifier:
    def __init__(self, url, key, log, options=()):
        self.port = free_port()
        self.log = open(log, "w")
        self.proc = subprocess.Popen([BUILD / "keyresp-verifier", "--store", url, "--fleet-key", key, "--listen",
                                      f"127.0.0.1:{self.port}", *ARGS.verifier_options, *options], stderr=self.log)
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the verifier did not start; see " + log)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.log.close()


TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """A live process's CPU seconds so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def server_cpu(name="postgres"):
    """CPU seconds so far of every process alive of that name: PostgreSQL's
    (the backends of the verifier's connections live through a run)."""
    total = 0.0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        if text.split("(", 1)[1].startswith(name + ")"):
            fields = text.rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICKS
    return total


def busy_cpu():
    """The machine's CPU seconds spent so far, every core."""
    fields = [int(f) for f in open("/proc/stat").readline().split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / TICKS  # all but idle and iowait


class cpu_use:
    """Cores used during a run by the load generator (this process's
    children: wrk), the verifier, the PostgreSQL server, and the whole
    machine."""

    def __init__(self, verifier_pid):
        self.pid = verifier_pid
        self.start = self.sample()

    def sample(self):
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (time.monotonic(), r.ru_utime + r.ru_stime, process_cpu(self.pid), server_cpu(), busy_cpu())

    def cores(self):
        end = self.sample()
        wall = end[0] - self.start[0]
        return tuple((b - a) / wall for a, b in zip(self.start[1:], end[1:]))


def tool(*words):
    return run([BUILD / "keyresp_verifier_bench", *words])


def wrk(port, answers, token, clients, seconds):
    threads = min(clients, 2)
    out = run(["wrk", "-t", threads, "-c", clients, "-d", f"{seconds}s", "--latency", "-s",
               ROOT / "bench" / "verifier.lua", f"http://127.0.0.1:{port}", "--", answers, token, threads])
    m = re.search(r"keyresp valid (\d+) failed (\d+) p50_us (\d+) p99_us (\d+)", out)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    valid, failed = int(m.group(1)), int(m.group(2))
    if failed:
        raise SystemExit(f"wrk: {failed} of {valid + failed} checks were not valid (too few answers prepared?)")
    return rate, int(m.group(3)), int(m.group(4))


def pgbench_floor(pg, db, clients, seconds, per_client, script="verifier_check.sql"):
    """The statements of a check (verifier_check.sql), or its writes in one
    statement (verifier_writes.sql), in pgbench, against challenges of
    their own. Each client answers its own challenges, so they must last
    the whole run: a run that used them up (a machine faster than
    `per_client` guessed, a long --seconds) is made again with four times
    as many, from a fresh set."""
    for _ in range(4):
        pg.psql(db, "DELETE FROM challenges WHERE expires_at = 9000000000000")
        pg.psql(db, "INSERT INTO challenges (id, challenge, unit_number, record_index, expires_at, used)"
                    " SELECT (c::bigint * 10000000 + s)::text, 'AAAAAAAAAAAAAAAAAAAAAA==', u.unit_number,"
                    " s % 100000, 9000000000000, 0"
                    f" FROM generate_series(0, {clients - 1}) c, generate_series(1, {per_client}) s,"
                    " LATERAL (SELECT unit_number FROM units ORDER BY unit_number OFFSET c % 256 LIMIT 1) u")
        words = ["pgbench", "-n", "-M", "prepared", "-h", pg.dir, "-U", "postgres", "-c", clients, "-j",
                 min(clients, 2), "-T", seconds, "-D", "seq=0", "-f", ROOT / "bench" / script, db]
        done = subprocess.run([str(w) for w in words], capture_output=True, text=True)
        # A client whose challenges ran out fails its next one and the
        # run is aborted: that is this run's only failure to try again.
        ran_out = "expected one row, got 0" in done.stderr
        if done.returncode != 0 and not ran_out:
            raise SystemExit(f"pgbench ended with {done.returncode}: {done.stderr.strip()[-2000:]}")
        processed = int(re.search(r"number of transactions actually processed: (\d+)", done.stdout).group(1))
        if not ran_out and processed <= clients * per_client:
            return float(re.search(r"tps = ([\d.]+)", done.stdout).group(1))
        per_client *= 4
    raise SystemExit("pgbench ran out of challenges four times over")


def engine_rows(name, url_for, key, seconds, pg=None):
    rows = []
    if name.lower() not in ARGS.engines:
        return rows
    for clients in ARGS.clients:
        url = url_for(f"c{clients}")
        need = int(12000 * seconds) if clients > 1 else int(4000 * seconds)
        answers = BENCH / f"answers-{name}-{clients}"
        tool("prepare", url, key, UNITS, need + 3000, answers)
        lines = answers.read_text().splitlines(keepends=True)
        http, floor_answers = Path(f"{answers}.http"), Path(f"{answers}.floor")
        http.write_text("".join(lines[:need]))
        floor_answers.write_text("".join(lines[need:]))
        token = run([BUILD / "keyresp-admin", "token", "--store", url, "--name", f"bench{clients}", "--role",
                     "check"]).strip()
        v = Verifier(url, key, str(BENCH / f"verifier-{name}-{clients}.log"))
        try:
            cpu = cpu_use(v.proc.pid)
            rate, p50, p99 = wrk(v.port, http, token, clients, seconds)
            cores = cpu.cores()
        finally:
            v.stop()
        commits = None
        if pg is None:
            out = tool("floor", url, key, floor_answers)
            m = re.search(r"checks (\d+) valid \d+ seconds ([\d.]+)", out)
            floor = int(m.group(1)) / float(m.group(2))
        else:
            per_client = int(8000 * seconds / clients) + 1000
            floor = pgbench_floor(pg, f"c{clients}", clients, seconds, per_client)
            # The commit rate for the same writes, on a store of its own.
            tool("prepare", url_for(f"w{clients}"), key, UNITS, 1, BENCH / "unused")
            commits = pgbench_floor(pg, f"w{clients}", clients, seconds, per_client, "verifier_writes.sql")
        rows.append((name, clients, rate, p50, p99, floor, commits, cores))
        print(f"{name} {clients} clients: {rate:.0f} checks/s (p50 {p50} µs, p99 {p99} µs), floor {floor:.0f}/s"
              + (f", commits {commits:.0f}/s" if commits else ""), file=sys.stderr)
    return rows


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def challenges_wrk(port, token, mode, clients, seconds):
    """wrk asking for challenges; (requests answered 201 or 404, requests a
    second, wrk's CPU seconds a second)."""
    cpu = child_cpu_seconds()
    out = run(["wrk", "-t", min(clients, 2), "-c", clients, "-d", f"{seconds}s", "-s",
               ROOT / "bench" / "verifier_challenges.lua", f"http://127.0.0.1:{port}", "--", token, mode])
    answered = int(re.search(r"keyresp answered (\d+) requests (\d+)", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return answered, rate, (child_cpu_seconds() - cpu) / seconds


def store_bytes(db):
    return sum(Path(f"{db}{suffix}").stat().st_size for suffix in ("", "-wal")
               if Path(f"{db}{suffix}").exists())


def sustained_rows(key, work):
    """Anonymous challenges at full rate for --sustain seconds, with a short
    time to live and pruning a second after expiry, so that the steady
    state (rate x (ttl + prune-after + a pruning round)) comes within the
    run: the SQLite store's size every tenth of the run."""
    db = work / "sustain.db"
    url = f"sqlite:{db}"
    tool("prepare", url, key, "1", "1", work / "unused")
    token = run([BUILD / "keyresp-admin", "token", "--store", url, "--name", "sustain", "--role", "check"]).strip()
    options = ["--ttl", "1", "--prune-after", "1", "--anonymous-challenges-per-minute", "100000000"]
    v = Verifier(url, key, str(BENCH / "verifier-sustain.log"), options)
    samples = []
    step = ARGS.sustain / 10
    try:
        with concurrent.futures.ThreadPoolExecutor() as pool:
            load = pool.submit(challenges_wrk, v.port, token, "anonymous", 8, ARGS.sustain)
            started = time.monotonic()
            while not load.done():
                time.sleep(step)
                samples.append((time.monotonic() - started, store_bytes(db)))
            answered, rate, wrk_cpu = load.result()
    finally:
        v.stop()
    return samples, answered, rate, wrk_cpu


def serial_of(n):
    """The serial keyresp_verifier_bench gives unit n."""
    return f"SN{n:010d}"


def flood_rows(key, work):
    """A legitimate identified challenge's latency, alone and while wrk asks
    for serials the fleet does not have, each once (hundreds of thousands
    in a run)."""
    db = work / "flood.db"
    url = f"sqlite:{db}"
    tool("prepare", url, key, str(UNITS), "1", work / "unused")
    token = run([BUILD / "keyresp-admin", "token", "--store", url, "--name", "flood", "--role", "check"]).strip()
    serials = [serial_of(n) for n in range(UNITS)]
    v = Verifier(url, key, str(BENCH / "verifier-flood.log"), ["--unit-challenges-per-minute", "100000"])

    def legitimate(count):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", v.port)
        took = []
        for i in range(count):
            body = '{"unit": "%s"}' % serials[i % len(serials)]
            t = time.perf_counter()
            conn.request("POST", "/v1/challenges", body, {"Authorization": "Bearer " + token})
            r = conn.getresponse()
            r.read()
            took.append(time.perf_counter() - t)
            if r.status != 201:
                raise SystemExit(f"a legitimate challenge got {r.status}")
        took.sort()
        return took[len(took) // 2] * 1000, took[len(took) * 99 // 100] * 1000

    try:
        alone = legitimate(2000)
        with concurrent.futures.ThreadPoolExecutor() as pool:
            load = pool.submit(challenges_wrk, v.port, token, "flood", 8, ARGS.flood)
            time.sleep(ARGS.flood / 3)  # the flood's serials pile up first
            flooded = legitimate(2000)
            answered, rate, wrk_cpu = load.result()
    finally:
        v.stop()
    return alone, flooded, answered, rate, wrk_cpu


def size_row(name, url, key, threads, measure):
    out = tool("units", url, key, str(ARGS.units), str(threads))
    seconds = float(re.search(r"seconds ([\d.]+)", out).group(1))
    return name, ARGS.units, seconds, measure()


def main():
    BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-", dir=BENCH))
    key = work / "fleet.key"
    run([BUILD / "keyresp-admin", "fleet-key", key])
    pg = Postgres(None)
    try:
        rows = engine_rows("SQLite", lambda n: f"sqlite:{work}/{n}.db", key, ARGS.seconds)
        rows += engine_rows("PostgreSQL", pg.createdb, key, ARGS.seconds, pg)
        sizes = []
        if ARGS.units:
            # The two engines at once: each waits on its own commits.
            db = work / "units.db"
            url = pg.createdb("units")
            with concurrent.futures.ThreadPoolExecutor() as pool:
                lite = pool.submit(size_row, "SQLite", f"sqlite:{db}", key, 1, lambda: db.stat().st_size + (
                    Path(f"{db}-wal").stat().st_size if Path(f"{db}-wal").exists() else 0))
                post = pool.submit(size_row, "PostgreSQL", url, key, 8, lambda: int(
                    pg.psql("units", "SELECT pg_database_size('units')")) - int(
                    pg.psql("units", "SELECT pg_database_size('postgres')")))
                sizes = [lite.result(), post.result()]
        hostile = {}
        if ARGS.sustain:
            hostile["sustain"] = sustained_rows(key, work)
        if ARGS.flood:
            hostile["flood"] = flood_rows(key, work)
    finally:
        pg.stop()
    write(rows, sizes, hostile)
    shutil.rmtree(work, ignore_errors=True)


def machine():
    """The processor's model and the cores, as every result says them."""
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    return f"{cpu}, {os.cpu_count()} cores"


def write(rows, sizes, hostile):
    lines = ["| engine | clients | checks/s | p50 ms | p99 ms | floor checks/s | × floor | commits/s | × commits |"
             " cores: wrk / verifier / server / machine |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for name, clients, rate, p50, p99, floor, commits, cores in rows:
        lines.append(f"| {name} | {clients} | {rate:,.0f} | {p50 / 1000:.2f} | {p99 / 1000:.2f} | {floor:,.0f} |"
                     f" {rate / floor:.2f} | " + (f"{commits:,.0f} | {rate / commits:.2f} |" if commits else "| |")
                     + " " + " / ".join(f"{c:.2f}" for c in cores) + " |")
    (BENCH / "verifier-rows.json").write_text(json.dumps(rows))
    if sizes:
        lines += ["", "| engine | units registered | stations | seconds | per unit | store bytes per unit |",
                  "|---|---:|---:|---:|---:|---:|"]
        for name, count, seconds, size in sizes:
            stations = 1 if name == "SQLite" else 8
            lines.append(f"| {name} | {count:,} | {stations} | {seconds:,.0f} | {seconds / count * 1000:.2f} ms |"
                         f" {size / count:,.0f} |")
    if "sustain" in hostile:
        samples, answered, rate, wrk_cpu = hostile["sustain"]
        lines += ["", f"Anonymous challenges for {ARGS.sustain} s at full rate, 8 clients: {answered:,} answered, "
                  f"{rate:,.0f}/s (wrk took {wrk_cpu:.2f} cores); --ttl 1 --prune-after 1.", "",
                  "| seconds | store bytes (file and WAL) |", "|---:|---:|"]
        lines += [f"| {t:,.0f} | {size:,} |" for t, size in samples]
    if "flood" in hostile:
        alone, flooded, answered, rate, wrk_cpu = hostile["flood"]
        lines += ["", f"A legitimate identified challenge, one at a time, alone and while wrk asked for "
                  f"{answered:,} serials the fleet does not have, each once ({rate:,.0f}/s, wrk took "
                  f"{wrk_cpu:.2f} cores):", "",
                  "| | p50 ms | p99 ms |", "|---|---:|---:|",
                  f"| alone | {alone[0]:.2f} | {alone[1]:.2f} |",
                  f"| under the flood | {flooded[0]:.2f} | {flooded[1]:.2f} |"]
    lines += ["", f"Measured on {machine()}; {ARGS.seconds} s a run with wrk, "
              f"{run(['pgbench', '--version']).strip()}; the HTTP library: {ARGS.library}."]
    (BENCH / f"verifier-{ARGS.library}.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--units", type=int, default=1000000)
    parser.add_argument("--library", default="Boost.Beast")
    parser.add_argument("--verifier-options", default=[], type=lambda v: v.split())
    parser.add_argument("--engines", default="sqlite,postgresql", type=lambda v: v.split(","))
    parser.add_argument("--clients", default=CLIENTS, type=lambda v: [int(c) for c in v.split(",")])
    parser.add_argument("--sustain", type=int, default=300,
                        help="seconds of anonymous challenges at full rate, the store's size sampled (0: none)")
    parser.add_argument("--flood", type=int, default=60,
                        help="seconds of challenges for serials never seen, legitimate latency beside (0: none)")
    ARGS = parser.parse_args()
    # Stopped from outside, the PostgreSQL server still goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    main()
