#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The changes file of a fleet's year: what each kind of change writes,
what a year of a fleet's ordinary work adds up to, and what reading,
fencing and compacting a file of that many lines costs.

- Bytes a line: --sample changes of each kind made through the store as
  keyresp-admin and the verifier make them (the bench tool's `changes`:
  units provisioned, renewals registered and made current by their first
  answer, units locked by wrong answers and unlocked, units retired and
  brought back, tokens made, given an end and revoked, verifiers' limits),
  on a SQLite store, read back from its changes file.
- A year: those sizes times the rates given (each an option; the defaults
  are a 10^7-unit fleet's: a fifth of it provisioned anew, every unit
  renewed once, one in a thousand locked and unlocked, one in a hundred
  retired), and the file kept compacted to the copies kept (--copies-days
  of daily copies).
- Cost: a file of --lines lines made of the sample's own, read whole by
  `keyresp-admin changes`, fenced over by `keyresp-admin fence` on a copy
  that holds every line, and compacted to half by `changes --compact`;
  each timed, so that the year's file's times are these scaled.

Run by bench/changes_file.sh; writes build/bench/changes_file.md."""
import argparse
import collections
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"
ADMIN = str(BUILD / "keyresp-admin")
TOOL = str(BUILD / "keyresp_verifier_bench")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(words, **kw):
    done = subprocess.run(words, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        sys.exit(f"changes_file.py: {' '.join(words)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def timed(words):
    """Seconds, output and peak resident MB of one command."""
    started = time.monotonic()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(words, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        took = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"changes_file.py: {' '.join(words)} failed: {err.read().strip()}")
        return took, out.read(), usage.ru_maxrss / 1024


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sample", type=int, default=2000, help="changes of each kind measured")
    p.add_argument("--lines", type=int, default=0,
                   help="lines of the file timed (default: 250,000 a core, at most 2,000,000)")
    p.add_argument("--fleet", type=float, default=1e7, help="units in the fleet")
    p.add_argument("--provisioned", type=float, default=0.2, help="units provisioned a year, a fraction of the fleet")
    p.add_argument("--renewed", type=float, default=1.0, help="renewals a unit a year")
    p.add_argument("--locked", type=float, default=0.001, help="units locked (and unlocked) a year, a fraction")
    p.add_argument("--retired", type=float, default=0.01, help="units retired a year, a fraction")
    p.add_argument("--token-changes", type=float, default=300, help="tokens made, given ends or revoked a year")
    p.add_argument("--verifier-starts", type=float, default=20 * 52, help="verifier starts and reloads a year")
    p.add_argument("--copies-days", type=int, default=7, help="daily copies kept (the file keeps what they lack)")
    p.add_argument("--out", default=str(ROOT / "build" / "bench" / "changes_file.md"))
    args = p.parse_args()
    cores = os.cpu_count() or 1
    lines_timed = args.lines or min(2_000_000, 250_000 * cores)

    work = Path(tempfile.mkdtemp(prefix="keyresp-changes-"))
    try:
        key = work / "fleet.key"
        run([ADMIN, "fleet-key", str(key)])
        store = work / "fleet.db"
        changes = Path(str(store) + ".changes")
        cpu_before = children_cpu()
        started = time.monotonic()
        run([TOOL, "changes", "sqlite:" + str(store), str(key), str(args.sample)])
        making_s = time.monotonic() - started
        making_cpu = children_cpu() - cpu_before

        sizes = collections.defaultdict(list)
        text = changes.read_bytes().splitlines(keepends=True)
        for line in text:
            sizes[json.loads(line)["change"]].append(len(line))
        mean = {k: sum(v) / len(v) for k, v in sizes.items()}

        # A year: lines of each kind.
        fleet = args.fleet
        year = collections.OrderedDict()
        # A line for each call that hands out unit numbers: a station that
        # provisions a unit a call, a renewal a call (batches write fewer).
        year["reserved"] = fleet * args.provisioned + fleet * args.renewed
        year["unit"] = fleet * args.provisioned
        year["renewal"] = fleet * args.renewed
        year["renewed"] = fleet * args.renewed
        year["locked"] = fleet * args.locked
        year["unlocked"] = fleet * args.locked
        year["retired"] = fleet * args.retired
        year["returned"] = 0.0
        year["token-added"] = args.token_changes / 3
        year["token-expires"] = args.token_changes / 3
        year["token-revoked"] = args.token_changes / 3
        year["limits"] = args.verifier_starts
        rows = []
        total_lines = total_bytes = 0.0
        for kind, n in year.items():
            if kind not in mean:
                continue
            b = mean[kind]
            rows.append((kind, b, len(sizes[kind]), n, n * b))
            total_lines += n
            total_bytes += n * b

        # The cost of a file of lines_timed lines, the sample's own
        # repeated under numbers of their own.
        big = work / "big.changes"
        parsed = [json.loads(line) for line in text]
        with big.open("w") as out:
            n = 0
            while n < lines_timed:
                for j in parsed:
                    if n == lines_timed:
                        break
                    n += 1
                    j = dict(j, seq=n)
                    out.write(json.dumps(j, separators=(",", ":")) + "\n")
        big_bytes = big.stat().st_size
        read_s, _, read_mb = timed([ADMIN, "changes", "--store", "sqlite:" + str(store), "--changes", str(big)])
        # A copy that holds every line: the fence reads them all and
        # replays none.
        copy = work / "copy.db"
        run([ADMIN, "backup", "--store", "sqlite:" + str(store), str(copy)])
        run(["sqlite3", str(copy), f"UPDATE changes_counted SET last = {lines_timed}"])
        fence_s, fenced, fence_mb = timed([ADMIN, "fence", "--store", "sqlite:" + str(copy), "--changes", str(big),
                                 "--operator", "bench"])
        # A copy that lacks a tenth of them: those are held and replayed.
        tenth = work / "tenth.db"
        run([ADMIN, "backup", "--store", "sqlite:" + str(store), str(tenth)])
        run(["sqlite3", str(tenth), f"UPDATE changes_counted SET last = {lines_timed - lines_timed // 10}"])
        tenth_s, _, tenth_mb = timed([ADMIN, "fence", "--store", "sqlite:" + str(tenth), "--changes", str(big),
                                      "--operator", "bench"])
        shutil.copy(big, work / "half.changes")
        run(["sqlite3", str(store), f"UPDATE changes_counted SET last = {lines_timed}"])
        compact_s, _, compact_mb = timed([ADMIN, "changes", "--store", "sqlite:" + str(store), "--changes",
                              str(work / "half.changes"), "--compact", "--through", str(lines_timed // 2)])
        cpu_total = children_cpu() - cpu_before
    finally:
        shutil.rmtree(work, ignore_errors=True)

    per_line_s = {"read": read_s / lines_timed, "fence": fence_s / lines_timed, "compact": compact_s / lines_timed}
    kept_fraction = (args.copies_days + 1) / 365
    out = []
    out.append("| change | bytes a line | lines measured | lines a year | MB a year |")
    out.append("|---|---:|---:|---:|---:|")
    for kind, b, measured, n, total in rows:
        out.append(f"| {kind} | {b:.1f} | {measured:,} | {n:,.0f} | {total / 1e6:,.1f} |")
    out.append(f"| **all** | {total_bytes / max(total_lines, 1):.1f} | | {total_lines:,.0f} | "
               f"{total_bytes / 1e6:,.1f} |")
    out.append("")
    out.append("| file | lines | MB | read by `changes` s | `fence` s (copy holds every line) | "
               "`changes --compact` s |")
    out.append("|---|---:|---:|---:|---:|---:|")
    out.append(f"| measured | {lines_timed:,} | {big_bytes / 1e6:,.1f} | {read_s:.2f} | {fence_s:.2f} | "
               f"{compact_s:.2f} |")
    for name, lines in (("a year, never compacted", total_lines),
                        (f"compacted to {args.copies_days} daily copies", total_lines * kept_fraction)):
        out.append(f"| {name} | {lines:,.0f} | {lines * total_bytes / max(total_lines, 1) / 1e6:,.1f} | "
                   f"{lines * per_line_s['read']:.1f} | {lines * per_line_s['fence']:.1f} | "
                   f"{lines * per_line_s['compact']:.1f} |")
    out.append("")
    out.append(f"Peak resident memory on the measured file: `changes` {read_mb:,.0f} MB, `fence` {fence_mb:,.0f} MB, "
               f"`changes --compact` {compact_mb:,.0f} MB (each reads a line at a time). A fence of a copy that lacks "
               f"the last tenth ({lines_timed // 10:,} lines, held and replayed): {tenth_s:.2f} s, {tenth_mb:,.0f} MB. "
               f"The year's rows scale the measured times by their lines.")
    out.append("")
    out.append(f"{cores} cores; {args.sample:,} changes of each kind made in {making_s:.1f} s; the bench tool, "
               f"keyresp-admin and sqlite3 took {cpu_total:.1f} s of CPU in all ({making_cpu:.1f} s making the "
               f"sample). The fence said: {fenced.strip().splitlines()[-1] if fenced.strip() else '(nothing)'}")
    report = "\n".join(out) + "\n"
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(report)
    print(report)


if __name__ == "__main__":
    main()
