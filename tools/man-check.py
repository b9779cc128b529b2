#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Keeps the manual pages from drifting from the programs: every subcommand
of keyresp-admin and every option its --help lists stand in the page's
SYNOPSIS line for that subcommand (the options every store subcommand
takes, in the page's section on them), and no option stands there that
--help does not list; every option of keyresp-verifier --help has its
entry under OPTIONS, and the page lists none it lacks; the limits the
store counts for every verifier together say so in --help and the page, and
no page calls one a process's own.

  python3 tools/man-check.py ADMIN VERIFIER
"""
import re
import subprocess
import sys

ROOT = __file__.rsplit("/tools/", 1)[0]
OPTION = re.compile(r"^\s+(?:-\w,)?(--[a-z0-9-]+)")
# The options that every subcommand with --store takes: documented once.
COMMON = {"--changes", "--operator"}


def help_of(program, *words):
    out = subprocess.run([program, *words, "--help"], capture_output=True, text=True, check=True).stdout
    return out


def options_in_help(text):
    found = []
    for line in text.splitlines():
        m = OPTION.match(line)
        if m and m.group(1) != "--help":
            found.append(m.group(1))
    return found


def subcommands(program):
    text = help_of(program)
    names, inside = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
        elif inside and re.match(r"^  [a-z0-9-]+", line):
            names.append(line.split()[0])
    return names


def man_text(page):
    # Roff as words: escapes of dashes read as dashes, fonts dropped.
    text = open(f"{ROOT}/man/{page}").read()
    return text.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")


def synopsis_blocks(text):
    """keyresp-admin's SYNOPSIS: the words of each usage, by subcommand."""
    synopsis = text.split(".SH SYNOPSIS", 1)[1].split(".SH ", 1)[0]
    blocks = {}
    for usage in re.split(r"^\.br$|^\.PP$", synopsis, flags=re.M):
        m = re.search(r"^\.B keyresp-admin ([a-z0-9-]+)", usage, flags=re.M)
        if m:
            blocks.setdefault(m.group(1), []).append(usage)
    return {name: "\n".join(parts) for name, parts in blocks.items()}


def words_of(text):
    return set(re.findall(r"(?<![\w-])(--[a-z0-9][a-z0-9-]*)", text))


def check_admin(program, problems):
    text = man_text("keyresp-admin.1")
    blocks = synopsis_blocks(text)
    common = text.split('.SS "Options of every subcommand with --store"', 1)
    if len(common) < 2:
        problems.append("keyresp-admin.1: no section \"Options of every subcommand with --store\"")
        common_words = set()
    else:
        common_words = words_of(common[1].split(".SS ", 1)[0].split(".SH ", 1)[0])
    for missing in COMMON - common_words:
        problems.append(f"keyresp-admin.1: {missing} is not in the section on every store subcommand's options")
    for name in subcommands(program):
        if name not in blocks:
            problems.append(f"keyresp-admin.1: subcommand {name} has no SYNOPSIS line")
            continue
        listed = set(options_in_help(help_of(program, name)))
        shown = words_of(blocks[name])
        for o in sorted(listed - shown - COMMON):
            problems.append(f"keyresp-admin.1: {name} {o} is in --help, not in the SYNOPSIS")
        for o in sorted(shown - listed - {"--"}):
            problems.append(f"keyresp-admin.1: {name} {o} is in the SYNOPSIS, not in --help")


def check_verifier(program, problems):
    text = man_text("keyresp-verifier.1")
    options = text.split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0]
    entries = set(re.findall(r"^\.B[IR]? (--[a-z0-9-]+)", options, flags=re.M))
    listed = set(options_in_help(help_of(program)))
    for o in sorted(listed - entries):
        problems.append(f"keyresp-verifier.1: {o} is in --help, has no entry under OPTIONS")
    for o in sorted(entries - listed):
        problems.append(f"keyresp-verifier.1: {o} has an entry under OPTIONS, is not in --help")


# The limits the store counts, whichever verifier is asked: each text that
# says what one is must say so, and none may call it a process's own.
STORE_WIDE = ["--unit-challenges-per-minute", "--anonymous-challenges-per-minute",
              "--token-unit-challenges-per-minute", "--token-challenges-per-minute",
              "--token-unit-wrong-answers-per-hour", "--token-wrong-answers-per-hour"]
TOGETHER = "by every verifier of the store together"
PER_PROCESS = re.compile(r"per process|each process's|this process's|per verifier|of each verifier", re.I)


def check_limits(program, problems):
    """One truth on the limits: --help, the manual page and the docs."""
    flat = lambda t: re.sub(r"\s+", " ", t)
    help_text = help_of(program)
    entries = {}
    for m in re.finditer(r"^  (--[a-z0-9-]+)[^\n]*\n((?:   +[^\n]*\n)*)", help_text, flags=re.M):
        entries[m.group(1)] = flat(m.group(0))
    page = man_text("keyresp-verifier.1").split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0]
    man_entries = {}
    for part in page.split(".TP"):
        m = re.match(r"\s*\.BI? (--[a-z0-9-]+)", part)
        if m:
            man_entries[m.group(1)] = flat(part)
    for o in STORE_WIDE:
        if TOGETHER not in entries.get(o, ""):
            problems.append(f"keyresp-verifier --help: {o} does not say it is counted {TOGETHER}")
        if TOGETHER not in man_entries.get(o, ""):
            problems.append(f"keyresp-verifier.1: {o} does not say it is counted {TOGETHER}")
    docs = [f"docs/{d}" for d in ("operating.md", "fleet.md", "commands.md", "security.md")]
    for path in docs + ["man/keyresp-verifier.1", "man/keyresp-admin.1"]:
        text = open(f"{ROOT}/{path}").read().replace("\\-", "-")
        for number, line in enumerate(text.splitlines(), 1):
            if any(o in line for o in STORE_WIDE) and PER_PROCESS.search(line):
                problems.append(f"{path}:{number}: calls a limit of the store's a process's own")
    if TOGETHER not in flat(open(f"{ROOT}/docs/operating.md").read()):
        problems.append(f"docs/operating.md: the limits are nowhere said to be counted {TOGETHER}")


def main():
    admin, verifier = sys.argv[1], sys.argv[2]
    problems = []
    check_admin(admin, problems)
    check_verifier(verifier, problems)
    check_limits(verifier, problems)
    for p in problems:
        print("man-check: " + p, file=sys.stderr)
    print(f"man-check: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
