#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Keeps the commands in the README and docs/ from going stale, and their
links from pointing nowhere.

Every fenced block of those pages names its language; every `sh` block is
claimed, on the line above it, by who runs it:

  <!-- runs: tools/doc-commands.py -->         this script runs the block
  <!-- runs: tools/doc-commands.py (exit N) --> ... and expects exit status N
  <!-- runs: FILE [FILE...] -->                every command of the block
                                               stands, word for word, in one
                                               of these files (which may pass
                                               it more words), each of which
                                               CI runs
  <!-- not run: REASON -->                     nothing here can run it (a
                                               real unit, a vendor's SDK);
                                               the reason is listed
  <!-- tested: NAME FILE ... -->               the test FILE reads the block
                                               by its NAME and runs it on
                                               machines of its own (the
                                               file must name it, and be a
                                               test CI builds: tests/)

The blocks this script runs run in order, one folder a page: a copy of the
source tree without its build folder, in which build/device and
build/device-host are the real ones, with build/release's programs first
on PATH. Each block is `set -eu` and its commands; a block that fails, or a
claim that does not hold, fails the check.

  python3 tools/doc-commands.py [--list]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SELF = "tools/doc-commands.py"
# The files CI runs, from which a claim may be made: .ci/run, what it runs,
# and the scripts that tools/test.sh names.
CI_ENTRY = [".ci/run", "tools/test.sh"]
CLAIM = re.compile(r"^<!-- (runs: (?P<files>[^()]+?)(?: \(exit (?P<exit>\d+)\))?|not run: (?P<why>.+)"
                   r"|tested: (?P<name>[\w-]+) (?P<test>tests/\S+)(?: .*)?) -->$")
BLOCK_TIMEOUT_S = 600


def pages():
    out = ["README.md"]
    docs = os.path.join(ROOT, "docs")
    out += sorted("docs/" + f for f in os.listdir(docs) if f.endswith(".md"))
    return out


class Block:
    def __init__(self, page, line, lang, text, claim):
        self.page, self.line, self.lang, self.text, self.claim = page, line, lang, text, claim

    def where(self):
        return f"{self.page}:{self.line}"


def blocks_of(page, problems):
    lines = open(os.path.join(ROOT, page), encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            lang = lines[i][3:].strip()
            start = i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                problems.append(f"{page}:{start + 1}: a block that never ends")
            if not lang:
                problems.append(f"{page}:{start + 1}: a block without a language (sh, text, ini, ...)")
            claim = CLAIM.match(lines[start - 1]) if start > 0 else None
            out.append(Block(page, start + 1, lang, "\n".join(body), claim))
        i += 1
    return out


def commands(text):
    """The block's commands: continued lines joined, comments and blanks dropped."""
    out = []
    pending = ""
    for raw in text.split("\n"):
        line = pending + raw
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        pending = ""
        line = re.sub(r"\s+#\s.*$", "", line).strip()
        if line and not line.startswith("#"):
            out.append(" ".join(line.split()))
    return out


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    out = set()
    inside = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            inside = not inside
        elif not inside and re.match(r"^#+ ", line):
            out.add(slug(line.lstrip("#")))
    return out


def check_links(page, problems):
    """Every relative link names a file that exists, and a heading in it."""
    text = open(os.path.join(ROOT, page), encoding="utf-8").read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for m in re.finditer(r"\]\(([^)\s]+)\)", text):
        target = m.group(1)
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        file = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path)) if path else os.path.join(ROOT, page)
        if not os.path.exists(file):
            problems.append(f"{page}: a link to {target}, which does not exist")
        elif anchor and file.endswith(".md") and anchor not in anchors(file):
            problems.append(f"{page}: a link to {target}, whose page has no such heading")


def scripts_ci_runs():
    runs = set(CI_ENTRY)
    test_sh = open(os.path.join(ROOT, "tools/test.sh"), encoding="utf-8").read()
    for m in re.finditer(r"\b((?:tools|tests|cross|bench)/[\w./-]+\.(?:sh|py))\b", test_sh):
        runs.add(m.group(1))
    return runs


def check_claimed_by_files(block, files, ci_runs, problems):
    texts = []
    for f in files:
        if f not in ci_runs:
            problems.append(f"{block.where()}: {f} is not run by CI (.ci/run or tools/test.sh)")
            continue
        texts.append([" ".join(l.split()) for l in commands(open(os.path.join(ROOT, f), encoding="utf-8").read())])
    for cmd in commands(block.text):
        # Whole words: the script may run it inside $(...) or pass more words.
        pattern = re.compile(r"(?:^|[\s($;&|])" + re.escape(cmd) + r"(?:$|[\s);&|>])")
        if not any(pattern.search(line) for t in texts for line in t):
            problems.append(f"{block.where()}: not found word for word in {' '.join(files)}: {cmd}")


def check_claimed_by_test(block, problems):
    test, name = block.claim.group("test"), block.claim.group("name")
    path = os.path.join(ROOT, test)
    if not os.path.isfile(path):
        problems.append(f"{block.where()}: {test} does not exist")
    elif f'"{name}"' not in open(path, encoding="utf-8").read():
        problems.append(f"{block.where()}: {test} does not read the block \"{name}\"")


def scratch_tree():
    d = tempfile.mkdtemp(prefix="keyresp-doc-")
    ignore = shutil.ignore_patterns(".git")

    def copy_ignoring_build(src, names):
        skip = set(ignore(src, names))
        if os.path.abspath(src) == ROOT:
            skip.add("build")
        return skip

    tree = os.path.join(d, "tree")
    shutil.copytree(ROOT, tree, ignore=copy_ignoring_build, symlinks=True)
    os.mkdir(os.path.join(tree, "build"))
    for b in ("device", "device-host"):
        if os.path.isdir(os.path.join(ROOT, "build", b)):
            os.symlink(os.path.join(ROOT, "build", b), os.path.join(tree, "build", b))
    return d, tree


def run_block(block, tree, env, problems):
    want = int(block.claim.group("exit") or 0)
    script = "set -eu\n" + block.text + "\n"
    try:
        r = subprocess.run(["sh", "-c", script], cwd=tree, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT_S)
        status, out = r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        status, out = "a timeout", (e.stdout or b"").decode(errors="replace")
    if status != want:
        problems.append(f"{block.where()}: exit status {status}, expected {want}; its output:\n{out[-3000:]}")
        return False
    return True


def main():
    listing = "--list" in sys.argv[1:]
    problems = []
    ci_runs = scripts_ci_runs()
    by_page = {p: blocks_of(p, problems) for p in pages()}
    for p in list(by_page) + ["SECURITY.md", "NOTICES.md"]:
        check_links(p, problems)
    ran, matched, not_run = 0, 0, []
    release = os.path.join(ROOT, "build", "release")
    for page, blocks in by_page.items():
        shell = [b for b in blocks if b.lang == "sh"]
        for b in shell:
            if not b.claim:
                problems.append(f"{b.where()}: an sh block that nothing claims to run (see {SELF})")
        mine = [b for b in shell if b.claim and b.claim.group("files") and b.claim.group("files").split() == [SELF]]
        for b in shell:
            if not b.claim or b in mine:
                continue
            if b.claim.group("why"):
                not_run.append((b, b.claim.group("why")))
            elif b.claim.group("name"):
                check_claimed_by_test(b, problems)
                matched += 1
            else:
                check_claimed_by_files(b, b.claim.group("files").split(), ci_runs, problems)
                matched += 1
        if listing or not mine:
            continue
        if not os.access(os.path.join(release, "keyresp-verifier"), os.X_OK):
            problems.append(f"{page}: build/release has no keyresp-verifier: build the release preset first")
            continue
        scratch, tree = scratch_tree()
        env = dict(os.environ, PATH=release + os.pathsep + os.environ.get("PATH", ""))
        try:
            for b in mine:
                print(f"doc-commands: {b.where()}", flush=True)
                if not run_block(b, tree, env, problems):
                    break  # later blocks of the page build on this one
                ran += 1
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    for b, why in not_run:
        print(f"doc-commands: not run, {b.where()}: {why}")
    for p in problems:
        print(f"doc-commands: {p}", file=sys.stderr)
    print(f"doc-commands: {ran} blocks run, {matched} found in the scripts CI runs or read by tests, "
          f"{len(not_run)} not run")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
