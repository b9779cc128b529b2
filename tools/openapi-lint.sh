#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The API document under Redocly's recommended rules: no error and no
# warning. Redocly CLI comes from the npm registry, at the version and
# with the digests tools/openapi-lint/package-lock.json pins (npm ci
# refuses anything else, and runs none of its install scripts), into a
# folder of the build's.
#
#   sh tools/openapi-lint.sh [FOLDER]     default build/openapi-lint
set -eu
cd "$(dirname "$0")/.."
folder=${1:-build/openapi-lint}
command -v npm >/dev/null 2>&1 || sh tools/deps.sh npm
# Nothing sent home, no check for a newer release.
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
export REDOCLY_TELEMETRY REDOCLY_SUPPRESS_UPDATE_NOTICE
mkdir -p "$folder"
cp tools/openapi-lint/package.json tools/openapi-lint/package-lock.json "$folder/"
npm ci --prefix "$folder" --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
"$folder/node_modules/.bin/redocly" lint --config tools/openapi-lint/redocly.yaml --format=json \
    docs/openapi.yaml >"$folder/lint.json" 2>"$folder/lint.err" || true
python3 - "$folder/lint.json" <<'PY' || { "$folder/node_modules/.bin/redocly" lint --config tools/openapi-lint/redocly.yaml docs/openapi.yaml >&2 || true; exit 1; }
import json, sys
totals = json.load(open(sys.argv[1]))["totals"]
print(f"openapi-lint: docs/openapi.yaml: {totals['errors']} errors, {totals['warnings']} warnings")
sys.exit(0 if totals["errors"] == 0 and totals["warnings"] == 0 else 1)
PY
