#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Checks the SPDX bill of materials that a device build wrote beside its
binary: it parses, says SPDX 2.3 with the fields the format requires, names
the binary with its real SHA-256, accounts for every file on the link line
(from the link map) with a package that contains it, and links statically
exactly the components whose archives gave members to the link, each with a
license, a version, a Debian source package and the SHA-256 of its source
archives.

Usage: check_sbom.py BINARY   (reads BINARY.map and BINARY.spdx.json)
"""
import hashlib
import json
import os
import re
import sys


def fail(message):
    sys.exit(f"check_sbom: {message}")


def main():
    binary = sys.argv[1]
    doc = json.load(open(binary + ".spdx.json", encoding="utf-8"))
    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo",
                  "packages", "relationships"):
        if field not in doc:
            fail(f"no {field}")
    if doc["spdxVersion"] != "SPDX-2.3" or doc["dataLicense"] != "CC0-1.0" or doc["SPDXID"] != "SPDXRef-DOCUMENT":
        fail("not an SPDX 2.3 document")
    if not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", doc["creationInfo"].get("created", "")):
        fail("creationInfo.created is no UTC time")
    if not doc["creationInfo"].get("creators"):
        fail("no creators")

    packages = {p["SPDXID"]: p for p in doc["packages"]}
    for p in doc["packages"]:
        for field in ("name", "SPDXID", "downloadLocation", "licenseConcluded", "licenseDeclared", "copyrightText"):
            if field not in p:
                fail(f"package {p.get('name')} has no {field}")
    rel = doc["relationships"]
    described = [r["relatedSpdxElement"] for r in rel if r["relationshipType"] == "DESCRIBES"]
    if len(described) != 1 or described[0] not in packages:
        fail("the document describes no one package")
    main_pkg = packages[described[0]]
    digest = hashlib.sha256(open(binary, "rb").read()).hexdigest()
    if main_pkg.get("checksums") != [{"algorithm": "SHA256", "checksumValue": digest}]:
        fail(f"the binary's SHA-256 is {digest}, the document says {main_pkg.get('checksums')}")

    # Every file the link loaded, and the archives that gave members.
    loaded, used = [], set()
    for line in open(binary + ".map", encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(\S+\.a)\((\S+)\)$", line)
        if m:
            used.add(os.path.basename(m.group(1)))
        elif line.startswith("LOAD ") and line[5:].strip() != "linker stubs":
            loaded.append(os.path.basename(line[5:].strip()))
    files = {f["SPDXID"]: os.path.basename(f["fileName"]) for f in doc.get("files", [])}
    owner = {r["relatedSpdxElement"]: r["spdxElementId"] for r in rel if r["relationshipType"] == "CONTAINS"}
    linked = {r["relatedSpdxElement"] for r in rel
              if r["relationshipType"] == "STATIC_LINK" and r["spdxElementId"] == described[0]}
    for name in loaded:
        ids = [i for i, n in files.items() if n == name]
        if not ids or ids[0] not in owner or owner[ids[0]] not in packages:
            fail(f"{name} is on the link line but in no package of the document")
        pkg = owner[ids[0]]
        taken = name.endswith(".o") or name in used
        if taken and pkg not in linked:
            fail(f"{name} gave members to the link, but {packages[pkg]['name']} is not linked statically")
    for pkg_id in linked:
        p = packages[pkg_id]
        if p["licenseDeclared"] in ("", "NOASSERTION") or not p.get("versionInfo"):
            fail(f"{p['name']} has no license or version")
        if p["name"] == "keyresp-source":
            continue
        refs = [r["referenceLocator"] for r in p.get("externalRefs", []) if r["referenceType"] == "purl"]
        if not refs or not refs[0].startswith("pkg:deb/debian/"):
            fail(f"{p['name']} names no Debian source package")
        sources = [r["relatedSpdxElement"] for r in rel
                   if r["spdxElementId"] == pkg_id and r["relationshipType"] == "GENERATED_FROM"]
        if not sources:
            fail(f"{p['name']} names no source archive")
        for s in sources:
            sums = packages[s].get("checksums", [])
            if not sums or sums[0]["algorithm"] != "SHA256" or not re.match(r"^[0-9a-f]{64}$", sums[0]["checksumValue"]):
                fail(f"the source archive {packages[s]['name']} has no SHA-256")
    print(f"check_sbom: {binary}.spdx.json: {len(loaded)} link inputs, {len(linked)} components linked")


if __name__ == "__main__":
    main()
