#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Runs keyresp's device suite inside a booted MIPS Linux guest.

The guest is the qemu Malta board with the project's release 1 kernel
(cross/guest/build-kernel.sh) and an initramfs made here: the device binary
laid out as its release archive lays it out, key-record files of 1,024 and
419,430 records, the plan of requests, and cross/guest/guest_init.cpp as
/init, which runs the plan and reports on the console.

Every request's output bytes, exit status and signal are compared with what
the same binary gives for the same words under qemu's user mode (the
oracle), or checked by keyresp-admin where the answer is random (f1 with a
drawn nonce); f3 runs with signatures that keyresp-admin makes. Then what
only a kernel shows: the key file on a read-only mount, standard output on
/dev/full and closed, a reader that goes away after one byte (SIGPIPE),
1,000 requests one after another and 8 at a time with every answer checked,
the requests again with every system call newer than Linux 3.2 refused
(ENOSYS, through a seccomp filter), and the key files' bytes unchanged
afterwards.

Usage: python3 cross/guest/guest.py --build DEVICE_BUILD --admin KEYRESP_ADMIN
           --kernel VMLINUX --cpu CPU [--smoke] [--signing-key PEM]
Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import base64
import gzip
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

ARGV0 = "/usr/bin/keyresp"
SIGNAMES = {signal.SIGPIPE: "SIGPIPE"}


def b64(data):
    """A word of the plan; "=" for the empty word, which decodes to nothing."""
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode() or "="


def records(count):
    """A key-record file: random records with distinct record_ids."""
    out = bytearray(secrets.token_bytes(count * 10))
    seen = set()
    for i in range(count):
        rid = bytes(out[i * 10:i * 10 + 8])
        while rid in seen:
            rid = secrets.token_bytes(8)
            out[i * 10:i * 10 + 8] = rid
        seen.add(rid)
    return bytes(out)


def fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def cpio_newc(entries):
    """An initramfs: (path, mode, data) entries in the newc format."""
    out = bytearray()
    for ino, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(f"{v:08x}".encode() for v in fields) + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


class Suite:
    def __init__(self, args, stage):
        self.args = args
        self.stage = stage
        self.plan = []
        self.checks = []  # (id, kind, data) for the results
        self.failures = []
        self.count = 0

    def next_id(self):
        self.count += 1
        return str(self.count)

    def run(self, words, mode="pipe", check="oracle"):
        rid = self.next_id()
        argv = [ARGV0] + words
        self.plan.append(" ".join(["run", rid, mode] + [b64(w) for w in argv]))
        self.checks.append((rid, check, (argv, mode)))

    def repeat(self, words, count, parallel):
        rid = self.next_id()
        argv = [ARGV0] + words
        expected = self.oracle(argv, "pipe")[0]
        self.plan.append(" ".join(["repeat", rid, str(count), str(parallel), b64(expected)] +
                                  [b64(w) for w in argv]))
        self.checks.append((rid, "repeat", (argv, count)))

    def hash(self, path, data):
        rid = self.next_id()
        self.plan.append(f"hash {rid} {path}")
        self.checks.append((rid, "hash", (path, fnv1a(data))))

    def oracle(self, argv, mode):
        """What the binary gives under qemu's user mode, in the staged tree."""
        stdout = {"pipe": subprocess.PIPE, "full": open("/dev/full", "wb"), "closed": None}[mode]
        cmd = ["qemu-mipsel", "-cpu", self.args.cpu, "-0", argv[0], os.path.join(self.stage, "usr/bin/keyresp")]
        p = subprocess.run(cmd + [a.encode() if isinstance(a, str) else a for a in argv[1:]], cwd=self.stage,
                           stdout=stdout, stderr=subprocess.DEVNULL, env={}, timeout=600, check=False,
                           preexec_fn=(lambda: os.close(1)) if mode == "closed" else None)
        code, sig = (p.returncode, 0) if p.returncode >= 0 else (-1, -p.returncode)
        return (p.stdout or b"") if mode == "pipe" else b"", code, sig

    def fail(self, what):
        self.failures.append(what)
        print("FAIL", what)

    def judge(self, results):
        for rid, kind, data in self.checks:
            got = results.get(rid)
            if got is None:
                self.fail(f"request {rid} ({kind}): no report from the guest")
                continue
            if kind == "hash":
                path, want = data
                if got[0] != want:
                    self.fail(f"{path} changed in the guest: {got[0]} instead of {want}")
                continue
            if kind == "repeat":
                argv, count = data
                differing, failed = int(got[0]), int(got[1])
                if differing or failed:
                    self.fail(f"{count} x {argv[1:]}: {differing} answers differ, {failed} could not run")
                continue
            argv, mode = data
            code, sig, out = int(got[0]), int(got[1]), base64.b64decode(got[2]) if got[2] != "-" else b""
            if kind == "oracle":
                want_out, want_code, want_sig = self.oracle(argv, mode)
                if want_sig != 0:
                    self.fail(f"{argv[1:3]}... ({mode}): ended by signal {want_sig} under user mode too")
                elif (out, code, sig) != (want_out, want_code, want_sig):
                    self.fail(f"{argv[1:3]}... ({mode}): guest {code}/{sig} {out[-80:]!r}, "
                              f"user mode {want_code}/{want_sig} {want_out[-80:]!r}")
            elif kind == "sigpipe":
                if sig != signal.SIGPIPE or len(out) != 1:
                    self.fail(f"a reader that went after one byte: exit {code}, signal {sig}, {len(out)} bytes read")
            elif kind.startswith("f1:"):
                self.check_f1(argv, out, code, kind[3:])
            elif kind.startswith("f2-in:"):
                self.check_f2_in(argv, out, code, kind[6:])
            elif kind == "no-write":
                if out or code != 255:
                    self.fail(f"with write refused: exit {code}, signal {sig}, output {out[-80:]!r}")

    def check_f2_in(self, argv, out, code, key_file):
        echo = b"".join(a.encode() + b" " for a in argv)
        line = out[len(echo):]
        with open(os.path.join(self.stage, key_file), "rb") as f:
            data = f.read()
        record = base64.b64decode(line[7:-1]) if line.startswith(b"\nf2rsp:") and line.endswith(b"\n") else b""
        at = data.find(record) if len(record) == 10 else -1
        if code != 0 or not out.startswith(echo) or at < 0 or at % 10 != 0:
            self.fail(f"f2 {argv[2:]}: exit {code}, output {out[-80:]!r} is no record of {key_file}")

    def check_f1(self, argv, out, code, key_file):
        echo = b"".join(a.encode() + b" " for a in argv)
        line = out[len(echo):]
        if code != 0 or not out.startswith(echo) or not line.startswith(b"\nf1rsp:") or not line.endswith(b"\n"):
            self.fail(f"f1 {argv[2:]}: exit {code}, output {out[-80:]!r}")
            return
        p = subprocess.run([self.args.admin, "check-f1", os.path.join(self.stage, key_file), argv[3],
                            line.decode().strip()], capture_output=True, text=True, check=False)
        if p.returncode != 0:
            self.fail(f"f1 {argv[2:]}: check-f1 says {p.stdout.strip()} {p.stderr.strip()}")


def sign(admin, key, message):
    return subprocess.run([admin, "sign", "--key", key, message], capture_output=True, text=True,
                          check=True).stdout.strip()


def make_plan(s, k1024, k419430):
    """The requests: the end-to-end suite's kinds, then what a kernel shows."""
    args = s.args
    s.run([])
    s.run(["-v"])
    s.run(["-v", "extra", ""])
    s.run(["unknown", "words"])
    s.run(["f2", "keys/k1024.bin", "0"])
    s.run(["f2", "keys/k1024.bin", "1023"])
    s.run(["f2", "keys/k1024.bin", "1024"])
    s.run(["f2", "keys/k1024.bin", "-5"], check="f2-in:keys/k1024.bin")
    s.run(["f2", "keys/k419430.bin"], check="f2-in:keys/k419430.bin")
    s.run(["f2", "keys/k419430.bin", "419429"])
    s.run(["f2", "keys/k419430.bin", "2147483647"])
    s.run(["f2", "keys/missing.bin", "0"])
    s.run(["f2", "keys/k1024.bin", "2147483648"])
    s.run(["f2"])
    s.run(["f1", "keys/k1024.bin", "Y2hhbGxlbmdl", "7", "AAECAwQFBgcICQoL"])
    s.run(["f1", "keys/k419430.bin", "Zm9vYmFy", "419429", "AAECAwQFBgcICQoL"])
    s.run(["f1", "keys/k419430.bin", "Zm9vYmFy", "419429", "AAEC"], check="f1:keys/k419430.bin")
    s.run(["f1", "keys/k1024.bin", "not base64"])
    s.run(["f1", "keys/k1024.bin", "A" * 64])
    s.run(["f1", "./" * 120 + "keys/k1024.bin", "AAAA", "3", "AAAAAAAAAAAAAAAA"])  # 254 characters
    s.run(["f2", "./" * 121 + "keys/k1024.bin", "3"])  # 256: refused
    s.run(["f1", "keys/k1024.bin"])
    for words in (["f1", "keys/k1024.bin", "Y2hhbGxlbmdl", "7"], ["f1", "keys/k1024.bin", "Y2hhbGxlbmdl"],
                  ["f1", "keys/k419430.bin", "QUJD"]):
        s.run(words, check="f1:" + words[1])
    # f3 with the test key that the default build carries, and refusals.
    message = "unlock door 7"
    signature = sign(args.admin, args.signing_key, message)
    s.run(["f3", signature, message])
    s.run(["f3", signature, message + "!"])
    s.run(["f3", signature[:-4], message])
    s.run(["f3", "A" * 300, message])
    s.run(["f3", signature[:-1] + "*", message])
    if args.smoke:
        return
    # What only a kernel shows.
    s.plan.append("readonly keys/k1024.bin keys.bin")
    s.run(["f2", "/ro/keys.bin", "5"])
    s.run(["f1", "/ro/keys.bin", "AAAA", "5", "AAAAAAAAAAAAAAAA"])
    s.hash("/ro/keys.bin", k1024)  # it was there, readable and whole: refused for the mount alone
    for mode in ("full", "closed"):
        for words in (["-v"], ["f2", "keys/k1024.bin", "5"], ["f1", "keys/k1024.bin", "AAAA", "5"],
                      ["f3", signature, message], ["unknown"]):
            s.run(words, mode=mode)
    long_words = ["f2", "keys/k1024.bin", "7"] + ["x" * 65535] * 4
    s.run(long_words)
    s.run(long_words, mode="head1", check="sigpipe")
    s.repeat(["f2", "keys/k1024.bin", "77"], 1000, 1)
    s.repeat(["f1", "keys/k1024.bin", "Y2hhbGxlbmdl", "99", "AAECAwQFBgcICQoL"], 1000, 8)
    old_kernel(s, signature, message)
    s.hash("keys/k1024.bin", k1024)
    s.hash("keys/k419430.bin", k419430)


# The oldest kernel keyresp supports: Linux 3.2, whose last o32 system call
# is process_vm_writev, 4346. Every newer one (statx, the 64-bit time calls,
# getrandom, ...) is refused with ENOSYS, so that the C library's fallbacks
# answer instead.
OLDEST_KERNEL_LAST_SYSCALL = 4346


def old_kernel(s, signature, message):
    # The filter is in force: with write (4004) refused, nothing comes out.
    s.plan.append(f"newest {OLDEST_KERNEL_LAST_SYSCALL} 4004")
    s.run(["-v"], check="no-write")
    s.plan.append(f"newest {OLDEST_KERNEL_LAST_SYSCALL}")
    for words in (["-v"], ["f2", "keys/k1024.bin", "5"], ["f2", "keys/k419430.bin", "419429"],
                  ["f1", "keys/k1024.bin", "Y2hhbGxlbmdl", "7", "AAECAwQFBgcICQoL"],
                  ["f2", "keys/missing.bin"], ["f3", signature, message], ["f3", signature, message + "!"]):
        s.run(words)
    s.run(["f1", "keys/k1024.bin", "Y2hhbGxlbmdl"], check="f1:keys/k1024.bin")
    s.run(["f2", "keys/k1024.bin"], check="f2-in:keys/k1024.bin")
    s.run(["f2", "keys/k1024.bin", "5"], mode="full")
    s.plan.append("newest 0")


def stage_tree(args, stage, k1024, k419430):
    """The guest's files: the release archive under /usr, /init, the key files."""
    entries = [("usr", 0o40755, b""), ("keys", 0o40755, b"")]
    with tarfile.open(args.archive) as tar:
        for member in tar.getmembers():
            parts = member.name.split("/", 1)
            if len(parts) < 2:
                continue
            path = "usr/" + parts[1]
            if member.isdir():
                entries.append((path, 0o40755, b""))
                os.makedirs(os.path.join(stage, path), exist_ok=True)
            elif member.isfile():
                data = tar.extractfile(member).read()
                entries.append((path, 0o100000 | (member.mode & 0o7777), data))
                with open(os.path.join(stage, path), "wb") as f:
                    f.write(data)
                os.chmod(os.path.join(stage, path), member.mode & 0o7777)
    os.makedirs(os.path.join(stage, "keys"), exist_ok=True)
    for name, data in (("keys/k1024.bin", k1024), ("keys/k419430.bin", k419430)):
        entries.append((name, 0o100600, data))
        with open(os.path.join(stage, name), "wb") as f:
            f.write(data)
    with open(args.init, "rb") as f:
        entries.append(("init", 0o100755, f.read()))
    return entries


def write_initrd(path, entries):
    """The initramfs file: the entries in the newc format, gzip-compressed."""
    with open(path, "wb") as f:
        f.write(gzip.compress(cpio_newc(entries), mtime=0))


def qemu_command(kernel, cpu, initrd, network=("-nic", "none")):
    """The Malta board with one `cpu` booting `kernel`, its console on stdout."""
    return ["qemu-system-mipsel", "-M", "malta", "-cpu", cpu, "-smp", "1", "-m", "256", "-nographic",
            "-vga", "none", "-no-reboot", "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyS0 panic=-1 quiet", *network]


def boot(kernel, cpu, initrd, timeout, extra=(), what="guest"):
    """Boots the guest once and returns its console with "\n" line ends.

    A kernel panic ends qemu with status 0 too, so only init's END marker
    says the run went through; without it the run ends here."""
    p = subprocess.run(qemu_command(kernel, cpu, initrd) + list(extra), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, check=False)
    console = p.stdout.decode("latin-1").replace("\r", "")
    if "\nEND" not in console:
        print(console[-3000:])
        sys.exit(f"{what} ({cpu}): the run did not reach its end")
    return console


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="a mipsel device build folder")
    ap.add_argument("--admin", required=True, help="keyresp-admin of a host build")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--cpu", required=True)
    ap.add_argument("--smoke", action="store_true", help="-v, f1, f2 and f3 only")
    ap.add_argument("--init", help="the guest's /init (default: keyresp_guest_init of --build)")
    ap.add_argument("--signing-key", default=os.path.join(os.path.dirname(__file__), "../../tests/keys/test-only-signing-key.pem"))
    ap.add_argument("--timeout", type=int, default=1200)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    args.archive = subprocess.run(["sh", os.path.join(os.path.dirname(__file__), "../release.sh"), build,
                                   os.path.join(build, "guest")], capture_output=True, text=True,
                                  check=True).stdout.strip()
    args.init = args.init or os.path.join(build, "keyresp_guest_init")

    stage = tempfile.mkdtemp(prefix="keyresp-guest-")
    try:
        k1024, k419430 = records(1024), records(419430)
        entries = stage_tree(args, stage, k1024, k419430)
        suite = Suite(args, stage)
        make_plan(suite, k1024, k419430)
        entries.append(("plan", 0o100644, ("\n".join(suite.plan) + "\n").encode()))
        initrd = os.path.join(stage, "initrd.gz")
        write_initrd(initrd, entries)
        console = boot(args.kernel, args.cpu, initrd, args.timeout)
        results = {}
        for line in console.split("\n"):
            parts = line.split(" ")
            if len(parts) >= 3 and parts[0] in ("R", "N", "H"):
                results[parts[1]] = parts[2:]
        suite.judge(results)
        total = len(suite.checks)
        if suite.failures:
            print(f"guest ({args.cpu}): {len(suite.failures)} of {total} checks failed")
            sys.exit(1)
        print(f"guest ({args.cpu}): all {total} checks passed")
    finally:
        shutil.rmtree(stage)


if __name__ == "__main__":
    main()
