-- SPDX-FileCopyrightText: 2026 The keyresp authors
-- SPDX-License-Identifier: MIT
-- wrk's side of the verifier's hostile benchmarks: every request asks for
-- a challenge. Arguments: the check token and a mode: "anonymous" posts
-- {} (each a row in the store until it is pruned); "flood" asks for a
-- serial never asked before, "FLOOD-<thread>-<n>", which the fleet does
-- not have (404). Counts answers by status.
local threads = {}

function setup(thread)
    thread:set("id", #threads)
    table.insert(threads, thread)
end

function init(args)
    headers = {["Authorization"] = "Bearer " .. args[1], ["Content-Type"] = "application/json"}
    mode = args[2]
    asked = 0
    statuses = {}
end

function request()
    asked = asked + 1
    local body = '{}'
    if mode == "flood" then
        body = '{"unit":"FLOOD-' .. id .. '-' .. asked .. '"}'
    end
    return wrk.format("POST", "/v1/challenges", headers, body)
end

function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
    ok = (statuses[201] or 0) + (statuses[404] or 0)
end

function done(summary, latency, requests)
    local ok, other = 0, 0
    for _, t in ipairs(threads) do
        ok = ok + (t:get("ok") or 0)
    end
    io.write(string.format("keyresp answered %d requests %d\n", ok, summary.requests))
end
