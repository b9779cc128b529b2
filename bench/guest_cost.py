#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The whole cost of a request on the device, kernel included.

Boots the test guest (cross/guest: the release 1 Malta kernel) under
qemu-system-mipsel with -icount shift=0,align=off,sleep=off and the RTC on
the guest's clock, where the guest's clock advances one nanosecond per
instruction executed, kernel and user alike, whatever the load on this
machine (with the RTC on the host's clock it does not: runs then differ
threefold). The guest's init forks, execs and waits for each case COUNT
times in a row and reports the instructions and page faults they took;
that is done ROUNDS times, every case once a round in an order shuffled
afresh (with a fixed seed), and each case's figure is the median of its
rounds. The guest is deterministic, but its kernel's periodic work (the
100 Hz tick and what runs from it) lands in some batches and not others:
in a fixed order it would land on the same cases every round.

Each case stands beside two floors built and linked like keyresp: the
empty static program (bench/floor.cpp), and the program that makes
exactly the system calls the command must make (bench/syscall_floor.cpp,
run with the same words). The empty program once more with 16 KiB of text
that never runs shows what text costs by its size alone.

Usage: python3 bench/guest_cost.py [--rounds R] [--count N] [--out DIR]
Needs the device builds that `sh bench/run.sh` makes, the release build's
keyresp-admin and the guest kernel (sh cross/guest/build-kernel.sh).
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "cross", "guest"))
import guest  # noqa: E402

ARGV0 = "/usr/bin/keyresp"
DEAD_TEXT = 16384  # keyresp_floor_dead_text's text that never runs
CPUS = ("4Kc", "24Kc")


def build(path, *cmake_args):
    """A mipsel device build with its floors and the guest's init."""
    subprocess.run(["sh", os.path.join(ROOT, "cross", "build-device.sh"), path] + list(cmake_args),
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", path, "--target", "keyresp_floor", "keyresp_floor_dead_text",
                    "keyresp_syscall_floor", "keyresp_guest_init"], check=True, stdout=subprocess.DEVNULL)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--count", type=int, default=4)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--admin", default=os.path.join(ROOT, "build", "release", "keyresp-admin"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    kernel = subprocess.run(["sh", os.path.join(ROOT, "cross", "guest", "build-kernel.sh")], capture_output=True,
                            text=True, check=True).stdout.strip()
    device = build(os.path.join(ROOT, "build", "device"))
    device_2048 = build(os.path.join(ROOT, "build", "bench", "device-2048"),
                        "-DKEYRESP_VERIFY_KEY=" + os.path.join(ROOT, "tests", "keys", "test-only-2048-verify-key.pem"))

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    keys = os.path.join(ROOT, "tests", "keys")
    message = "unlock door 7"
    sig_1024 = guest.sign(args.admin, os.path.join(keys, "test-only-signing-key.pem"), message)
    sig_2048 = guest.sign(args.admin, os.path.join(keys, "test-only-2048-signing-key.pem"), message)
    entries = [(d, 0o40755, b"") for d in ("usr", "usr/bin", "bench", "keys")]
    entries += [("usr/bin/keyresp", 0o100755, read(os.path.join(device, "keyresp"))),
                ("usr/bin/keyresp-2048", 0o100755, read(os.path.join(device_2048, "keyresp"))),
                ("bench/floor", 0o100755, read(os.path.join(device, "keyresp_floor"))),
                ("bench/floor_dead_text", 0o100755, read(os.path.join(device, "keyresp_floor_dead_text"))),
                ("bench/syscall_floor", 0o100755, read(os.path.join(device, "keyresp_syscall_floor"))),
                ("init", 0o100755, read(os.path.join(device, "keyresp_guest_init"))),
                ("keys/k1024.bin", 0o100600, guest.records(1024)),
                ("keys/k419430.bin", 0o100600, guest.records(419430))]

    # name, program, words, its system-call floor's words
    cases = [
        ("-v", "/usr/bin/keyresp", ["-v"], ["-v"]),
        ("f2, 1024 records", "/usr/bin/keyresp", ["f2", "/keys/k1024.bin", "7"], None),
        ("f2, 419,430 records", "/usr/bin/keyresp", ["f2", "/keys/k419430.bin", "419429"], None),
        ("f1, 1024 records", "/usr/bin/keyresp", ["f1", "/keys/k1024.bin", "Y2hhbGxlbmdl", "7"], None),
        ("f1, 419,430 records", "/usr/bin/keyresp", ["f1", "/keys/k419430.bin", "Y2hhbGxlbmdl", "419429"], None),
        ("f3, RSA-1024", "/usr/bin/keyresp", ["f3", sig_1024, message], ["-v"]),
        ("f3, RSA-2048", "/usr/bin/keyresp-2048", ["f3", sig_2048, message], ["-v"]),
    ]
    # id -> the program and its words
    runs = {"floor": ("/bench/floor", []), "dead": ("/bench/floor_dead_text", [])}
    floors = {}
    for i, (name, program, words, floor_words) in enumerate(cases):
        floor_words = floor_words or words
        key = " ".join(floor_words)
        if key not in floors:
            floors[key] = f"s{len(floors)}"
            runs[floors[key]] = ("/bench/syscall_floor", floor_words)
        runs[f"c{i}"] = (program, words)
    plan = []
    shuffle = random.Random(18)
    for r in range(args.rounds):
        order = list(runs)
        shuffle.shuffle(order)
        for run_id in order:
            program, words = runs[run_id]
            plan.append(f"cost {run_id}.{r} {args.count} {guest.b64(program)} " +
                        " ".join(guest.b64(w) for w in [ARGV0] + words))
    entries.append(("plan", 0o100644, ("\n".join(plan) + "\n").encode()))

    samples = {}
    with tempfile.TemporaryDirectory() as work:
        initrd = os.path.join(work, "initrd.gz")
        guest.write_initrd(initrd, entries)
        for cpu in CPUS:
            # The RTC on the guest's clock too: on the host's, its ticks
            # land at moments that depend on the load here.
            out = guest.boot(kernel, cpu, initrd, 3600, what="guest_cost",
                             extra=["-icount", "shift=0,align=off,sleep=off", "-rtc", "clock=vm"])
            for line in out.split("\n"):
                parts = line.split()
                if len(parts) == 4 and parts[0] == "C":
                    run_id = parts[1].split(".")[0]
                    sample = (int(parts[2]) / args.count, int(parts[3]) / args.count)
                    samples.setdefault((cpu, run_id), []).append(sample)
    if any(len(samples.get((cpu, run_id), [])) != args.rounds for cpu in CPUS for run_id in runs):
        sys.exit("guest_cost: a case is missing rounds in the guest's report")
    results = {k: statistics.median(v for v, _ in rounds) for k, rounds in samples.items()}
    faults = {k: statistics.median(f for _, f in rounds) for k, rounds in samples.items()}

    def fmt(v):
        return f"{v:,.0f}"

    header = "| case |" + "".join(f" {cpu} instructions | × empty | × syscall floor | faults |" for cpu in CPUS)
    lines = [header, "|---|" + "---:|---:|---:|---:|" * len(CPUS)]
    row = "| empty static program |" + "".join(
        f" {fmt(results[(cpu, 'floor')])} | 1.00 | | {faults[(cpu, 'floor')]:.1f} |" for cpu in CPUS)
    lines.append(row)
    row = f"| empty static program with {DEAD_TEXT // 1024} KiB more text, never run |"
    for cpu in CPUS:
        v = results[(cpu, "dead")]
        row += f" {fmt(v)} | {v / results[(cpu, 'floor')]:.3f} | | {faults[(cpu, 'dead')]:.1f} |"
    lines.append(row)
    for key, fid in floors.items():
        row = f"| system-call floor: `{key}` |"
        for cpu in CPUS:
            v = results[(cpu, fid)]
            row += f" {fmt(v)} | {v / results[(cpu, 'floor')]:.3f} | 1.00 | {faults[(cpu, fid)]:.1f} |"
        lines.append(row)
    for i, (name, program, words, floor_words) in enumerate(cases):
        fid = floors[" ".join(floor_words or words)]
        row = f"| keyresp {name} |"
        for cpu in CPUS:
            v = results[(cpu, f"c{i}")]
            row += (f" {fmt(v)} | {v / results[(cpu, 'floor')]:.3f} | {v / results[(cpu, fid)]:.3f} |"
                    f" {faults[(cpu, f'c{i}')]:.1f} |")
        lines.append(row)
    qemu = subprocess.run(["qemu-system-mipsel", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    lines.append("")
    lines.append(f"Guest instructions per request, kernel included: fork, exec, run, exit and wait; the median "
                 f"of {args.rounds} rounds of {args.count} runs (each after one warm-up), the cases shuffled in "
                 f"every round, measured inside the guest ({qemu}, Malta, the project's release 1 Linux 6.1 "
                 f"kernel, -icount shift=0,align=off,sleep=off, -rtc clock=vm). Faults: page faults per request, "
                 f"the child's side of fork included. f3 stands beside the floor of -v.")
    per_page = {cpu: (results[(cpu, "dead")] - results[(cpu, "floor")]) / (DEAD_TEXT // 4096) for cpu in CPUS}
    lines.append("")
    lines.append("Text that never runs still costs every request: the kernel maps each 4 KiB page of it at the "
                 "first fault and unmaps it at exit, about " +
                 " and ".join(f"{fmt(per_page[cpu])} instructions a page on the {cpu}" for cpu in CPUS) + ".")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "guest_cost.md"), "w") as f:
        f.write(text)
    # For bench/run.py's chart: each case on the 4Kc as a multiple of the
    # empty program, under the names of its rows.
    ratios = {"floor (empty main, static musl)": 1.0}
    row_names = {"f3, RSA-1024": "f3, valid"}  # the benchmark's f3 carries the 1024-bit key
    for i, (name, _, _, _) in enumerate(cases):
        row = "device profile: " + row_names.get(name, name)
        ratios[row] = results[(CPUS[0], f"c{i}")] / results[(CPUS[0], "floor")]
    with open(os.path.join(args.out, "guest_cost.json"), "w") as f:
        json.dump(ratios, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()
