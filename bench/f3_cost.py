#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Device cost of f3 for each RSA key size that a build may carry.

For 1024, 2048, 3072 and 4096 bits: makes a key pair with openssl, builds
the mipsel device binary with its public half (cross/build-device.sh), signs
one message, and counts the instructions that one valid and one invalid f3
execute under qemu-mipsel -singlestep (the trace streams through a pipe, so
no log file grows with the count). Prints a Markdown table.

Usage: python3 bench/f3_cost.py [--out DIR]
"""
import argparse
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARGV0 = "/usr/bin/keyresp"


def count_instructions(binary, args):
    with tempfile.TemporaryDirectory() as d:
        fifo = os.path.join(d, "trace")
        os.mkfifo(fifo)
        total = [0]

        def reader():
            with open(fifo, "rb") as f:
                first = True
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    if first and chunk.startswith(b"Trace"):
                        total[0] += 1
                    first = False
                    total[0] += chunk.count(b"\nTrace")

        t = threading.Thread(target=reader)
        t.start()
        subprocess.run(["qemu-mipsel", "-0", ARGV0, "-singlestep", "-d", "exec,nochain", "-D", fifo, binary] + args,
                       env={}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        t.join()
        return total[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench", "f3-keys"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    message = "unlock door 7"
    digest = hashlib.sha256(message.encode()).digest()
    digest_file = os.path.join(args.out, "digest.bin")
    open(digest_file, "wb").write(digest)
    rows = ["| key | binary bytes | f3 valid | f3 invalid |", "|---|---:|---:|---:|"]
    for bits in (1024, 2048, 3072, 4096):
        private = os.path.join(args.out, f"rsa{bits}.pem")
        public = os.path.join(args.out, f"rsa{bits}.pub.pem")
        if not os.path.exists(public):
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                            "-out", private], check=True, capture_output=True)
            subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True,
                           capture_output=True)
        build = os.path.join(args.out, f"device-{bits}")
        binary = subprocess.run(["sh", os.path.join(ROOT, "cross", "build-device.sh"), build,
                                 f"-DKEYRESP_VERIFY_KEY={public}"], check=True, capture_output=True,
                                text=True).stdout.splitlines()[-1]
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", private, "-in", digest_file],
                                   check=True, capture_output=True).stdout
        bad = bytearray(signature)
        bad[len(bad) // 3] ^= 1
        valid = count_instructions(binary, ["f3", base64.b64encode(signature).decode(), message])
        invalid = count_instructions(binary, ["f3", base64.b64encode(bytes(bad)).decode(), message])
        rows.append(f"| RSA-{bits} | {os.path.getsize(binary):,} | {valid:,} | {invalid:,} |")
        print(rows[-1], file=sys.stderr)
    table = "\n".join(rows) + "\n"
    open(os.path.join(args.out, "f3-cost.md"), "w").write(table)
    print(table)


if __name__ == "__main__":
    main()
