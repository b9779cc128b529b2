#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""The cost of one keyresp request, against the floor and the tools people
use instead.

Every figure is a whole process: start, work, exit. The cases run
interleaved, round after round, so that a noisy machine slows them alike.
Times are wall-clock medians with the 10th-90th percentile spread; memory is
the peak resident set (VmHWM) at exit; instructions come from callgrind,
which counts the same on a busy machine as on an idle one. The device
column counts the instructions that the mipsel binary executes under
qemu-mipsel -singlestep (one trace line per instruction), beside an empty
static mipsel program built the same way; with the same argument vector
and an empty environment the count is exact and repeatable. Kernel work
(the system calls themselves) is in neither count: wall time shows it.

Usage: python3 bench/run.py [--rounds N] [--out DIR]
Needs the builds that `sh bench/run.sh` makes.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def spawn(argv):
    """Runs argv once; returns its wall time in seconds."""
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1)])
    os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    os.close(devnull)
    return elapsed / 1e9


def instructions(argv):
    """Instructions executed by argv, counted by callgrind."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        for line in open(out.name):
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return None


# The program path that the device counts give every case, the floor
# included: the echo and musl's start-up both read it.
DEVICE_ARGV0 = "/usr/bin/keyresp"


def device_instructions(binary, args):
    """Instructions that the mipsel binary executes for args under qemu."""
    qemu = shutil.which("qemu-mipsel")
    if qemu is None or not os.access(binary, os.X_OK):
        return None
    with tempfile.NamedTemporaryFile(prefix="keyresp-trace-") as log:
        subprocess.run([qemu, "-0", DEVICE_ARGV0, "-singlestep", "-d", "exec,nochain", "-D", log.name,
                        binary] + args, env={}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        count = 0
        first = True
        with open(log.name, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                if first and chunk.startswith(b"Trace"):
                    count += 1
                first = False
                count += chunk.count(b"\nTrace")
        return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--device-host", default=os.path.join(ROOT, "build", "bench", "device-host"))
    parser.add_argument("--release", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--device", default=os.path.join(ROOT, "build", "device"))
    parser.add_argument("--tuned", default=os.path.join(ROOT, "build", "device-24kc"),
                        help="a device build tuned for a release 2 core, counted beside the baseline")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    profile = os.path.join(args.device_host, "keyresp")
    floor = os.path.join(args.device_host, "keyresp_floor")
    dynamic = os.path.join(args.release, "keyresp")
    for path in (profile, floor, dynamic):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is missing; run sh bench/run.sh")

    work = tempfile.mkdtemp(prefix="keyresp-bench-")
    small = os.path.join(work, "keys-1024.bin")
    large = os.path.join(work, "keys-419430.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(1024 * 10))
    with open(large, "wb") as f:
        f.write(os.urandom(419430 * 10))

    key = os.path.join(ROOT, "tests", "keys", "test-only-signing-key.pem")
    pub = os.path.join(ROOT, "tests", "keys", "test-only-verify-key.pem")
    message = b"unlock door 7"
    digest = hashlib.sha256(message).digest()
    digest_file = os.path.join(work, "digest.bin")
    sig_file = os.path.join(work, "sig.bin")
    bad_sig_file = os.path.join(work, "bad.bin")
    open(digest_file, "wb").write(digest)
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-in", digest_file],
                               capture_output=True, check=True).stdout
    open(sig_file, "wb").write(signature)
    bad = bytearray(signature)
    bad[40] ^= 1
    open(bad_sig_file, "wb").write(bytes(bad))
    import base64
    sig_text = base64.b64encode(signature).decode()
    bad_text = base64.b64encode(bytes(bad)).decode()
    msg = message.decode()
    openssl = shutil.which("openssl")
    sh = shutil.which("sh")

    requests = [
        ("-v", ["-v"]),
        ("f2, 1024 records", ["f2", small, "7"]),
        ("f1, 1024 records", ["f1", small, "Y2hhbGxlbmdl", "7"]),
        ("f1 + nonce, 1024 records", ["f1", small, "Y2hhbGxlbmdl", "7", "AAECAwQFBgcICQoL"]),
        ("f2, 419,430 records", ["f2", large, "419429"]),
        ("f1, 419,430 records", ["f1", large, "Y2hhbGxlbmdl", "419429"]),
        ("f3, valid", ["f3", sig_text, msg]),
        ("f3, invalid", ["f3", bad_text, msg]),
    ]
    floor_name = "floor (empty main, static musl)"
    cases = [(floor_name, [floor])]
    device_args = {floor_name: []}
    for build, binary in (("device profile", profile), ("Debian build", dynamic)):
        for label, words in requests:
            cases.append((f"{build}: {label}", [binary] + words))
            if build == "device profile":
                device_args[f"{build}: {label}"] = words
    cases += [
        ("openssl pkeyutl -verify", [openssl, "pkeyutl", "-verify", "-pubin", "-inkey", pub,
                                     "-in", digest_file, "-sigfile", sig_file]),
        ("dd piped to base64 (one record)", [sh, "-c", f"dd if={small} bs=10 skip=7 count=1 status=none | base64"]),
    ]

    peak_rss = os.path.join(args.device_host, "keyresp_peak_rss")
    times = {name: [] for name, _ in cases}
    rss = {name: 0 for name, _ in cases}
    for _ in range(10):  # warm the caches
        for name, argv in cases:
            spawn(argv)
    for _ in range(args.rounds):
        for name, argv in cases:
            times[name].append(spawn(argv))
    for name, argv in cases:
        for _ in range(5):
            out = subprocess.run([peak_rss] + argv, capture_output=True, text=True).stdout.splitlines()
            rss[name] = max(rss[name], int(out[-1]) if out else 0)

    counts = {}
    if shutil.which("valgrind"):
        for name, argv in cases:
            if name.startswith("device profile") or name.startswith("floor"):
                counts[name] = instructions(argv)

    device_bin = os.path.join(args.device, "keyresp")
    device_floor = os.path.join(args.device, "keyresp_floor")
    mips = {}
    for name, words in device_args.items():
        mips[name] = device_instructions(device_floor if name == floor_name else device_bin, words)
    tuned_bin = os.path.join(args.tuned, "keyresp")
    tuned_floor = os.path.join(args.tuned, "keyresp_floor")
    tuned = {}
    if os.access(tuned_bin, os.X_OK) and os.access(tuned_floor, os.X_OK):
        for name, words in device_args.items():
            tuned[name] = device_instructions(tuned_floor if name == floor_name else tuned_bin, words)

    floor_median = statistics.median(times[floor_name])
    mips_floor = mips.get(floor_name)
    rows = []
    for name, _ in cases:
        t = sorted(times[name])
        median = statistics.median(t)
        p10 = t[len(t) // 10]
        p90 = t[(len(t) * 9) // 10]
        dev = mips.get(name)
        dev_ratio = dev / mips_floor if dev and mips_floor else None
        rows.append((name, median, p10, p90, median / floor_median, rss[name], counts.get(name), dev, dev_ratio))

    def number(v, fmt="{:,}"):
        return "" if v is None else fmt.format(v)

    header = ("| case | median µs | p10-p90 µs | × floor | peak RSS KiB | instructions (x86_64) "
              "| mipsel instructions | × floor (mipsel) |")
    rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
    if tuned:
        header += " mipsel 24kc instructions | × floor (24kc) |"
        rule += "---:|---:|"
    lines = [header, rule]
    for name, median, p10, p90, ratio, peak, ir, dev, dev_ratio in rows:
        line = (f"| {name} | {median * 1e6:.0f} | {p10 * 1e6:.0f}-{p90 * 1e6:.0f} | {ratio:.2f} | {peak} | "
                f"{number(ir)} | {number(dev)} | {number(dev_ratio, '{:.2f}')} |")
        if tuned:
            t = tuned.get(name)
            t_floor = tuned.get(floor_name)
            line += f" {number(t)} | {number(t / t_floor if t and t_floor else None, '{:.2f}')} |"
        lines.append(line)

    sizes = []
    for label, path, tool in (("device (mipsel, MIPS32 release 1)", os.path.join(args.device, "keyresp"),
                               "mipsel-linux-gnu-size"),
                              ("device tuned for 24kc (mipsel, release 2)", tuned_bin, "mipsel-linux-gnu-size"),
                              ("device profile (x86_64)", profile, "size")):
        if os.path.exists(path) and shutil.which(tool):
            out = subprocess.run([tool, path], capture_output=True, text=True).stdout.splitlines()[1].split()
            sizes.append(f"| {label} | {os.path.getsize(path):,} | {int(out[0]):,} | {int(out[1]):,} | {int(out[2]):,} |")
    lines += ["", "| binary | file bytes | text | data | bss |", "|---|---:|---:|---:|---:|"] + sizes

    machine = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    cpu = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    qemu_version = ""
    if shutil.which("qemu-mipsel"):
        qemu_version = subprocess.run(["qemu-mipsel", "--version"], capture_output=True,
                                      text=True).stdout.splitlines()[0]
    lines += ["", f"Measured on {cpu}, {os.cpu_count()} cores, {machine}; {args.rounds} interleaved rounds. "
              "Peak RSS is VmHWM at exit, read by bench/peak_rss.cpp (for the pipeline: the shell's own). "
              f"mipsel instructions: {qemu_version}, -singlestep, argv[0] {DEVICE_ARGV0}, empty environment."]
    table = "\n".join(lines) + "\n"
    open(os.path.join(args.out, "results.md"), "w").write(table)
    print(table)

    # The whole request in the booted guest, kernel included, when
    # bench/guest_cost.py has measured it.
    guest_file = os.path.join(args.out, "guest_cost.json")
    guest = json.load(open(guest_file)) if os.path.exists(guest_file) else {}

    # Horizontal bars, so that every label is written out whole on the left.
    data = os.path.join(args.out, "results.dat")
    with open(data, "w") as f:
        for i, (name, _, _, _, ratio, _, _, _, dev_ratio) in enumerate(reversed(rows)):
            dev = "" if dev_ratio is None else f"{dev_ratio:.3f}"
            whole = f"{guest[name]:.3f}" if name in guest else ""
            f.write(f"{i} \"{name}\" {ratio:.3f} {dev} {whole}\n")
    if shutil.which("gnuplot"):
        png = os.path.join(args.out, "results.png")
        longest = max(len(name) for name, _ in cases)
        # A log scale: f3's RSA work is hundreds of floors, the rest a few.
        script = f"""
set terminal pngcairo noenhanced size 1200,{160 + 34 * len(rows)} font ",10"
set output "{png}"
set datafile missing ""
set title "Cost of one request as a multiple of the floor (log scale, lower is better)"
set style fill solid 0.85
set lmargin {longest + 3}
set rmargin 8
set logscale x
set xrange [0.25:3000]
set yrange [-0.8:{len(rows) - 0.2}]
set grid xtics
set key bottom right
set ytics scale 0
plot "{data}" using 3:($1+0.26):(0.25):3:($1+0.15):($1+0.37):ytic(2) with boxxyerror lc rgb "#4477aa" title "wall time on this machine (x86_64)", \\
     "" using 3:($1+0.26):(sprintf(" %.2f", $3)) with labels left notitle, \\
     "" using 4:($1):(0.25):4:($1-0.11):($1+0.11) with boxxyerror lc rgb "#ee7733" title "instructions, mipsel device binary (user mode)", \\
     "" using 4:($1):(sprintf(" %.2f", $4)) with labels left notitle, \\
     "" using 5:($1-0.26):(0.25):5:($1-0.37):($1-0.15) with boxxyerror lc rgb "#228833" title "whole request in a booted 4Kc guest, kernel included", \\
     "" using 5:($1-0.26):(sprintf(" %.2f", $5)) with labels left notitle
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print(f"chart: {png}")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
