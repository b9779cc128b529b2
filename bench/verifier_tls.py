#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Checks a second through the shipped nginx site with TLS, beside plain HTTP.

On one SQLite store and one verifier (behind --trusted-proxy 127.0.0.2),
wrk posts real answers, each once, at 8 and 64 clients: straight to the
verifier, then through nginx with TLS and keep-alive (debian/nginx-site.conf
as it stands but for its ports and certificate), in turns within one run.
Then new TLS connections a second: openssl s_time making a new connection
each time against nginx, and against openssl s_server with the same
certificate (the floor). The cores that wrk, the verifier and nginx took
are given for each row. Writes build/bench/verifier-tls.md.

  sh bench/verifier_tls.sh [--seconds N] [--clients 8,64]
"""
import argparse
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import verifier as vb

ROOT = vb.ROOT


class Nginx:
    """nginx on the shipped site, in a folder of its own."""

    def __init__(self, folder, upstream, cert, key):
        self.folder = folder
        self.port = vb.free_port()
        site = (ROOT / "debian" / "nginx-site.conf").read_text()
        for old, new in (("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;"),
                         ("    listen [::]:443 ssl;\n", ""),
                         ("server 127.0.0.1:8460;", f"server 127.0.0.1:{upstream};"),
                         ("/etc/keyresp/tls/server.crt", str(cert)),
                         ("/etc/keyresp/tls/server.key", str(key)),
                         # The load comes from one address: its rate is not
                         # what is measured here.
                         ("rate=2000r/s;", "rate=1000000r/s;"),
                         ("burst=4000 nodelay;", "burst=1000000 nodelay;")):
            if site.count(old) != 1:
                raise SystemExit(f"the site configuration has no single {old!r}")
            site = site.replace(old, new)
        (folder / "site.conf").write_text(site)
        temp = folder / "temp"
        temp.mkdir()
        (folder / "nginx.conf").write_text(
            f"daemon off;\nworker_processes 2;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
            "user nobody nogroup;\nevents { worker_connections 4096; }\n"
            f"http {{\n  access_log off;\n  client_body_temp_path {temp}/body;\n  proxy_temp_path {temp}/proxy;\n"
            f"  fastcgi_temp_path {temp}/f;\n  uwsgi_temp_path {temp}/u;\n  scgi_temp_path {temp}/s;\n"
            f"  include {folder}/site.conf;\n}}\n")
        self.proc = subprocess.Popen(["nginx", "-p", folder, "-c", folder / "nginx.conf"])
        wait_for(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def wait_for(port):
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def wrk(url, answers, token, clients, seconds):
    threads = min(clients, 2)
    out = vb.run(["wrk", "-t", threads, "-c", clients, "-d", f"{seconds}s", "--latency", "-s",
                  ROOT / "bench" / "verifier.lua", url, "--", answers, token, threads])
    m = re.search(r"keyresp valid (\d+) failed (\d+) p50_us (\d+) p99_us (\d+)", out)
    if int(m.group(2)):
        raise SystemExit(f"wrk: {m.group(2)} checks were not valid through {url}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(m.group(3)), int(m.group(4))


def s_time(port, seconds):
    """New TLS connections a second that openssl s_time makes, one at a time."""
    out = vb.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", seconds])
    m = re.search(r"(\d+) connections in (\d+) real seconds", out)
    return int(m.group(1)) / int(m.group(2))


def main():
    vb.BENCH.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="keyresp-bench-tls-", dir=vb.BENCH))
    work.chmod(0o755)
    key = work / "fleet.key"
    vb.run([vb.BUILD / "keyresp-admin", "fleet-key", key])
    cert, cert_key = work / "server.crt", work / "server.key"
    vb.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert_key, "-out", cert, "-days",
            "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"])
    url = f"sqlite:{work}/fleet.db"
    need = int(30000 * ARGS.seconds)
    answers = {}
    for clients in ARGS.clients:
        for mode in ("plain", "tls"):
            path = work / f"answers-{clients}-{mode}"
            vb.tool("prepare", url, key, vb.UNITS, need, path)
            answers[(clients, mode)] = path
    token = vb.run([vb.BUILD / "keyresp-admin", "token", "--store", url, "--name", "bench", "--role",
                    "check"]).strip()
    v = vb.Verifier(url, key, str(work / "verifier.log"), ["--trusted-proxy", "127.0.0.2"])
    proxy = Nginx(work, v.port, cert, cert_key)
    rows = []
    try:
        for clients in ARGS.clients:
            for mode in ("plain", "tls"):
                target = (f"http://127.0.0.1:{v.port}" if mode == "plain" else f"https://127.0.0.1:{proxy.port}")
                cpu = vb.cpu_use(v.proc.pid)
                nginx_before, started = vb.server_cpu("nginx"), time.monotonic()
                rate, p50, p99 = wrk(target, answers[(clients, mode)], token, clients, ARGS.seconds)
                wrk_cores, verifier_cores, _, machine_cores = cpu.cores()
                nginx_cores = (vb.server_cpu("nginx") - nginx_before) / (time.monotonic() - started)
                rows.append((clients, mode, rate, p50, p99, wrk_cores, verifier_cores, nginx_cores, machine_cores))
                print(f"{clients} clients, {mode}: {rate:.0f} checks/s", file=sys.stderr)
        through_nginx = s_time(proxy.port, ARGS.seconds)
    finally:
        proxy.stop()
        v.stop()
    floor_port = vb.free_port()
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(floor_port), "-cert", cert, "-key",
                               cert_key, "-www"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(floor_port)
        floor = s_time(floor_port, ARGS.seconds)
    finally:
        server.terminate()
        server.wait()
    write(rows, through_nginx, floor)
    shutil.rmtree(work, ignore_errors=True)


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().replace("nginx version: ", "")


def write(rows, through_nginx, floor):
    plain = {r[0]: r[2] for r in rows if r[1] == "plain"}
    lines = ["| clients | path | checks/s | p50 ms | p99 ms | × plain | cores: wrk / verifier / nginx / machine |",
             "|---:|---|---:|---:|---:|---:|---|"]
    for clients, mode, rate, p50, p99, w, v, n, m in rows:
        path = "plain HTTP to the verifier" if mode == "plain" else "TLS through nginx, keep-alive"
        lines.append(f"| {clients} | {path} | {rate:,.0f} | {p50 / 1000:.2f} | {p99 / 1000:.2f} |"
                     f" {rate / plain[clients]:.2f} | {w:.2f} / {v:.2f} / {n:.2f} / {m:.2f} |")
    lines += ["", "| new TLS connections a second (openssl s_time -new, one at a time) | per second | × floor |",
              "|---|---:|---:|",
              f"| openssl s_server, the same certificate (the floor) | {floor:,.0f} | 1.00 |",
              f"| nginx on the shipped site | {through_nginx:,.0f} | {through_nginx / floor:.2f} |",
              "", f"Machine: {vb.machine()}; {nginx_version()}; {vb.run(['openssl', 'version']).strip()};"
              f" {ARGS.seconds} s a run; the site's per-address rate raised for the one address the load"
              " comes from."]
    (vb.BENCH / "verifier-tls.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--clients", default=(8, 64), type=lambda v: [int(c) for c in v.split(",")])
    ARGS = parser.parse_args()
    vb.ARGS = argparse.Namespace(verifier_options=[])
    main()
