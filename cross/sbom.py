#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Writes the SPDX 2.3 bill of materials of a device keyresp.

Everything in it is read from what the build really did: the link map
names every input of the link and every archive member that was taken,
the sysroot's components.tsv (written by cross/build-sysroot.sh) says which
component and which Debian source package each sysroot file comes from, with
the SHA-256 of its source archives, and the binary is hashed as it stands.
The document is the same for the same inputs: its time is SOURCE_DATE_EPOCH
and its namespace follows from the binary's hash.

Usage: sbom.py --binary B --map B.map --sysroot DIR --arch ARCH --version V
               --source-dir DIR --out B.spdx.json
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def link_inputs(map_path):
    """The files the link loaded, in order, and the archives it took members from."""
    loaded = []
    used = set()
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            # "archive(member)" at the start of a line: a member taken
            m = re.match(r"^(\S+\.a)\((\S+)\)$", line)
            if m:
                used.add(m.group(1))
            elif line.startswith("LOAD "):
                name = line[5:].strip()
                # ld's own inputs ("linker stubs") are no files
                if name != "linker stubs":
                    loaded.append(name)
    return loaded, used


def read_manifest(path):
    components = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 7:
                continue
            files, name, version, license_, source, source_version, archives = fields
            components.append({
                "files": files.split(),
                "name": name,
                "version": version,
                "license": license_,
                "source": source,
                "source_version": source_version,
                "archives": [a.split(":", 2) for a in archives.split()],
            })
    return components


def source_date(source_dir):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        r = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"], capture_output=True, text=True)
        epoch = r.stdout.strip() or "0"
    t = datetime.datetime.fromtimestamp(int(epoch), tz=datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    p = argparse.ArgumentParser()
    for name in ("--binary", "--map", "--sysroot", "--arch", "--version", "--source-dir", "--out"):
        p.add_argument(name, required=True)
    args = p.parse_args()

    sysroot = os.path.realpath(args.sysroot)
    build_dir = os.path.dirname(os.path.realpath(args.binary))
    loaded, used = link_inputs(args.map)
    components = read_manifest(os.path.join(sysroot, "components.tsv"))
    binary_hash = sha256_of(args.binary)
    commit = subprocess.run(["git", "-C", args.source_dir, "rev-parse", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    changes = subprocess.run(["git", "-C", args.source_dir, "status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True).stdout.strip()
    if changes:
        commit += " with changes that were not committed"

    binary_id = "SPDXRef-Package-keyresp-device"
    own_id = "SPDXRef-Package-keyresp-source"
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"keyresp-{args.version}-mipsel-{args.arch}",
        "documentNamespace": f"https://spdx.org/spdxdocs/keyresp-{args.version}-mipsel-{args.arch}-{binary_hash}",
        "creationInfo": {
            "created": source_date(args.source_dir),
            "creators": ["Organization: The keyresp authors", "Tool: keyresp cross/sbom.py"],
        },
        "packages": [
            {
                "name": "keyresp",
                "SPDXID": binary_id,
                "versionInfo": args.version,
                "packageFileName": "keyresp",
                "primaryPackagePurpose": "APPLICATION",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "checksums": [{"algorithm": "SHA256", "checksumValue": binary_hash}],
                "licenseConcluded": "NOASSERTION",
                "licenseDeclared": "NOASSERTION",
                "copyrightText": "NOASSERTION",
                "comment": f"static 32-bit little-endian MIPS executable, soft float, -march={args.arch}; "
                           "distributed as a combined work, see NOTICES.md",
            },
            {
                "name": "keyresp-source",
                "SPDXID": own_id,
                "versionInfo": args.version,
                "primaryPackagePurpose": "LIBRARY",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "sourceInfo": f"keyresp's own code, git commit {commit}",
                "licenseConcluded": "MIT",
                "licenseDeclared": "MIT",
                "copyrightText": "2026 The keyresp authors",
            },
        ],
        "files": [],
        "relationships": [
            {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": binary_id},
            {"spdxElementId": binary_id, "relationshipType": "STATIC_LINK", "relatedSpdxElement": own_id},
        ],
    }

    by_file = {}
    for c in components:
        for f in c["files"]:
            by_file[f] = c
    linked_components = {}
    unknown = []
    for path in loaded:
        real = os.path.realpath(path if os.path.isabs(path) else os.path.join(build_dir, path))
        taken = path.endswith(".o") or path in used
        if real.startswith(sysroot + os.sep):
            rel = os.path.relpath(real, sysroot)
            c = by_file.get(rel)
            if c is None:
                unknown.append(path)
                continue
            owner = f"SPDXRef-Package-{spdx_id(c['name'])}"
            if c["name"] not in linked_components:
                linked_components[c["name"]] = (c, owner, False)
            if taken:
                linked_components[c["name"]] = (c, owner, True)
            shown = "sysroot/" + rel
        elif real.startswith(build_dir + os.sep):
            owner = own_id
            shown = os.path.relpath(real, build_dir)
        else:
            unknown.append(path)
            continue
        file_id = "SPDXRef-File-" + spdx_id(shown)
        doc["files"].append({
            "fileName": "./" + shown,
            "SPDXID": file_id,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256_of(real)}],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "comment": "on the link line; " + ("linked into the binary" if taken else "no member was linked"),
        })
        doc["relationships"].append(
            {"spdxElementId": owner, "relationshipType": "CONTAINS", "relatedSpdxElement": file_id})
    if unknown:
        sys.exit("sbom.py: link inputs that no component accounts for: " + " ".join(unknown))

    for name, (c, owner, taken) in sorted(linked_components.items()):
        archives = ", ".join(f"{n} (sha256 {h})" for _, h, n in c["archives"])
        doc["packages"].append({
            "name": name,
            "SPDXID": owner,
            "versionInfo": c["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"built from the Debian source package {c['source']} {c['source_version']}: {archives}",
            "licenseConcluded": c["license"],
            "licenseDeclared": c["license"],
            "copyrightText": "NOASSERTION",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": f"pkg:deb/debian/{c['source']}@{c['source_version']}?arch=source",
            }],
        })
        for _, h, n in c["archives"]:
            archive_id = "SPDXRef-Source-" + spdx_id(n)
            if not any(pkg["SPDXID"] == archive_id for pkg in doc["packages"]):
                doc["packages"].append({
                    "name": n,
                    "SPDXID": archive_id,
                    "versionInfo": c["source_version"],
                    "packageFileName": n,
                    "primaryPackagePurpose": "SOURCE",
                    "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False,
                    "checksums": [{"algorithm": "SHA256", "checksumValue": h}],
                    "licenseConcluded": "NOASSERTION",
                    "licenseDeclared": "NOASSERTION",
                    "copyrightText": "NOASSERTION",
                })
            doc["relationships"].append(
                {"spdxElementId": owner, "relationshipType": "GENERATED_FROM", "relatedSpdxElement": archive_id})
        if taken:
            doc["relationships"].append(
                {"spdxElementId": binary_id, "relationshipType": "STATIC_LINK", "relatedSpdxElement": owner})

    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=False)
        f.write("\n")


if __name__ == "__main__":
    main()
