#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""keyresp-admin probe over a real remote shell: a 24Kc guest (the project's
release 1 kernel on qemu's Malta board) runs Debian's dropbear with key
login; the probe reaches the unit's keyresp with ssh through a port on
127.0.0.1 that qemu forwards to the guest's port 22 (the guest's network is
restricted: nothing leaves this machine).

Two units: a build that carries a key of its own must pass every check
with --signing-key (exit 0); the default build, which carries the published
test key, must fail with the published-key alarm and nothing else (exit 1).

Debian's mipsel dropbear, dash and their libraries are release 2 programs,
which is why the guest is a 24Kc; they are fetched with apt-get download
into a private apt state (the machine's dpkg architectures stay as they
are) and cached.

Usage: python3 cross/guest/ssh_probe.py --own-key-build DIR --own-signing-key PEM
           --default-build DIR --admin KEYRESP_ADMIN --kernel VMLINUX --init INIT
       python3 cross/guest/ssh_probe.py --fetch-only
The second fetches the guest's Debian packages into the cache and stops,
for a run that downloads them while it builds other things.
"""
import argparse
import glob
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest  # noqa: E402

PACKAGES = ["dropbear-bin", "dash", "libc6", "libcrypt1", "libtomcrypt1", "libtommath1", "libgmp10", "zlib1g"]


def debian_userland():
    """Debian's mipsel packages for the ssh guest, unpacked; cached."""
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "keyresp")
    key = hashlib.sha256(" ".join(PACKAGES).encode()).hexdigest()[:16]
    root = os.path.join(cache, f"guest-userland-mipsel-{key}")
    if os.path.isdir(os.path.join(root, "tree")):
        return os.path.join(root, "tree")
    work = root + ".work"
    shutil.rmtree(work, ignore_errors=True)
    for d in ("lists/partial", "cache/archives/partial", "debs", "tree"):
        os.makedirs(os.path.join(work, d))
    apt = ["apt-get", "-q", "-o", f"Dir::State::Lists={work}/lists", "-o", f"Dir::Cache={work}/cache",
           "-o", "Dir::State::status=/dev/null", "-o", "APT::Architecture=mipsel",
           "-o", "APT::Architectures::=mipsel", "-o", "Debug::NoLocking=1",
           "-o", "APT::Sandbox::User=root"]
    subprocess.run(apt + ["update"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(apt + ["download"] + PACKAGES, check=True, cwd=os.path.join(work, "debs"),
                   stdout=subprocess.DEVNULL)
    for deb in sorted(glob.glob(os.path.join(work, "debs", "*.deb"))):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(work, "tree")], check=True)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(work, root)
    return os.path.join(root, "tree")


def tree_entries(tree, skip=("usr/share",)):
    """cpio entries for every directory, file and link below `tree`."""
    entries = []
    for top, dirs, files in os.walk(tree):
        dirs.sort()
        rel = os.path.relpath(top, tree)
        if any(rel == s or rel.startswith(s + "/") for s in skip):
            dirs[:] = []
            continue
        for name in dirs + sorted(files):
            path = os.path.join(top, name)
            arc = os.path.normpath(os.path.join(rel, name))
            st = os.lstat(path)
            if os.path.islink(path):
                entries.append((arc, 0o120777, os.readlink(path).encode()))
            elif os.path.isdir(path):
                entries.append((arc, 0o40755, b""))
            else:
                with open(path, "rb") as f:
                    entries.append((arc, 0o100000 | (st.st_mode & 0o7777), f.read()))
    return entries


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe_unit(args, build, signing_key, stage):
    """Boots a unit with `build`'s keyresp and probes it over ssh."""
    os.makedirs(stage)
    ssh_key = os.path.join(stage, "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_key], check=True)
    archive = subprocess.run(["sh", os.path.join(os.path.dirname(__file__), "../release.sh"), build,
                              os.path.join(stage, "archive")], capture_output=True, text=True,
                             check=True).stdout.strip()
    keys = guest.records(1024)
    records = os.path.join(stage, "unit-keys.bin")
    with open(records, "wb") as f:
        f.write(keys)
    ns = argparse.Namespace(archive=archive, init=args.init)
    os.makedirs(os.path.join(stage, "tree"))
    entries = guest.stage_tree(ns, os.path.join(stage, "tree"), keys, guest.records(1024))
    entries = [e for e in entries if not e[0].startswith("keys/k419430")]
    entries += tree_entries(debian_userland())
    with open(ssh_key + ".pub", "rb") as f:
        public = f.read()
    entries += [("bin/sh", 0o120777, b"/bin/dash"), ("etc", 0o40755, b""),
                ("etc/passwd", 0o100644, b"root:x:0:0:root:/root:/bin/sh\n"),
                ("etc/group", 0o100644, b"root:x:0:\n"),
                ("etc/dropbear", 0o40700, b""), ("root", 0o40700, b""), ("root/.ssh", 0o40700, b""),
                ("root/.ssh/authorized_keys", 0o100600, public)]
    plan = ["network", "start " + " ".join(guest.b64(w) for w in
                                           ["/usr/sbin/dropbear", "-R", "-F", "-E", "-s", "-p", "22"]), "wait"]
    entries.append(("plan", 0o100644, ("\n".join(plan) + "\n").encode()))
    # Directories first, each once, as the kernel's unpacker wants them.
    seen, ordered = set(), []
    for path, mode, data in sorted(entries, key=lambda e: (e[0].count("/"), e[0])):
        if path not in seen:
            seen.add(path)
            ordered.append((path, mode, data))
    initrd = os.path.join(stage, "initrd.gz")
    guest.write_initrd(initrd, ordered)

    port = free_port()
    console = open(os.path.join(stage, "console.log"), "wb")
    qemu = subprocess.Popen(
        guest.qemu_command(args.kernel, "24Kc", initrd,
                           network=["-netdev", f"user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:22",
                                    "-device", "pcnet,netdev=n0,romfile="]),
        stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 300
        while b"WAITING" not in open(console.name, "rb").read():
            if time.time() > deadline or qemu.poll() is not None:
                sys.exit("ssh guest: it did not come up:\n" + open(console.name, "rb").read()[-3000:].decode("latin-1"))
            time.sleep(0.5)
        ssh = ["ssh", "-p", str(port), "-i", ssh_key, "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
               "-o", "ConnectTimeout=60", "root@127.0.0.1", "/usr/bin/keyresp"]
        # dropbear makes its host key at the first connection: the unit is
        # ready once a request goes through.
        while subprocess.run(ssh, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                             check=False).returncode != 0:
            if time.time() > deadline:
                sys.exit("ssh guest: no login:\n" + open(console.name, "rb").read()[-3000:].decode("latin-1"))
            time.sleep(1)
        command = [args.admin, "probe", "--json", "--timeout", "120", "--records", records,
                   "--unit-records", "/keys/k1024.bin"]
        if signing_key:
            command += ["--signing-key", signing_key]
        p = subprocess.run(command + ["--"] + ssh, capture_output=True, text=True, timeout=1800, check=False)
        return p
    finally:
        qemu.kill()
        qemu.wait()
        console.close()


def main():
    if sys.argv[1:] == ["--fetch-only"]:
        print(debian_userland())
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--own-key-build", required=True)
    ap.add_argument("--own-signing-key", required=True)
    ap.add_argument("--default-build", required=True)
    ap.add_argument("--admin", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--init", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="keyresp-ssh-")
    failures = []
    try:
        own = probe_unit(args, os.path.abspath(args.own_key_build), args.own_signing_key, os.path.join(work, "own"))
        if own.returncode != 0:
            failures.append(f"a unit with its own key: exit {own.returncode}\n{own.stdout}{own.stderr}")
        default = probe_unit(args, os.path.abspath(args.default_build), "", os.path.join(work, "default"))
        report = json.loads(default.stdout) if default.returncode in (0, 1) else {}
        failed = [c["name"] for c in report.get("checks", []) if not c["passed"]]
        if default.returncode != 1 or not report.get("test_key_accepted") or \
                failed != ["f3 refuses the published test key test-only-signing-key.pem"]:
            failures.append(f"the default build: exit {default.returncode}, failed {failed}\n"
                            f"{default.stdout}{default.stderr}")
    finally:
        shutil.rmtree(work)
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("ssh probe (24Kc): a unit with its own key passes every check; the default build fails with the "
          "published-key alarm")


if __name__ == "__main__":
    main()
