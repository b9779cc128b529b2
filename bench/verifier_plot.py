#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Checks a second against clients, both engines beside their floors, from
the rows bench/verifier.py left in build/bench/verifier-rows.json: writes
bench/verifier_checks.png (python3-matplotlib)."""
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def main():
    rows = json.loads((ROOT / "build" / "bench" / "verifier-rows.json").read_text())
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "bench" / "verifier_checks.png"
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=120)
    styles = {"SQLite": "tab:blue", "PostgreSQL": "tab:orange"}
    for engine, colour in styles.items():
        mine = [r for r in rows if r[0] == engine]
        if not mine:
            continue
        clients = [r[1] for r in mine]
        ax.plot(clients, [r[2] for r in mine], "o-", color=colour, label=f"{engine}: the verifier")
        floor = ("one connection, a commit a check" if engine == "SQLite"
                 else "(a) pgbench, the old check's statements")
        ax.plot(clients, [r[5] for r in mine], "s--", color=colour, alpha=0.6, label=f"{engine} floor {floor}")
        if engine == "PostgreSQL":
            ax.plot(clients, [r[6] for r in mine], "^:", color=colour, alpha=0.6,
                    label="PostgreSQL floor (b) pgbench, the check's writes in one statement")
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 8, 64, 256])
    ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.set_xlabel("clients (HTTP connections; pgbench clients for the floors)")
    ax.set_ylabel("checks (or transactions) a second")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7, loc="upper left")
    ax.set_title("keyresp-verifier: checks a second, two shared cores", fontsize=10)
    fig.tight_layout()
    fig.savefig(out, metadata={"Software": None})
    print(out)


if __name__ == "__main__":
    main()
