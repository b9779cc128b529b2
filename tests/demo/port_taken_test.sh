#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The README's demo while another server holds 127.0.0.1:8460 and answers
# 200 to everything, as an installed verifier answers /healthz: the demo
# must play its whole story against its own verifier, and the other server
# must see no request.
#
#   sh tests/demo/port_taken_test.sh
set -eu
cd "$(dirname "$0")/../.."
log=$(mktemp)
trap 'kill "$other" 2>/dev/null || true; rm -f "$log"' EXIT
python3 - "$log" <<'PYEOF' &
import http.server, sys

log = open(sys.argv[1], "a", buffering=1)

class Anything(http.server.BaseHTTPRequestHandler):
    def answer(self):
        log.write(self.command + " " + self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass

http.server.HTTPServer(("127.0.0.1", 8460), Anything).serve_forever()
PYEOF
other=$!
for _ in $(seq 50); do
    curl -fs http://127.0.0.1:8460/healthz >/dev/null 2>&1 && break
    sleep 0.1
done
: >"$log"
out=$(sh tools/demo.sh) || { printf '%s\n' "$out"; echo "FAIL: the demo failed with port 8460 taken" >&2; exit 1; }
printf '%s\n' "$out" | grep -q "The verifier judges it valid" || { printf '%s\n' "$out"; echo "FAIL: no valid verdict" >&2; exit 1; }
[ ! -s "$log" ] || { cat "$log"; echo "FAIL: the demo asked the server on port 8460" >&2; exit 1; }
echo "the demo ran against its own verifier with port 8460 taken"
