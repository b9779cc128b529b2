-- SPDX-FileCopyrightText: 2026 The keyresp authors
-- SPDX-License-Identifier: MIT
-- wrk's side of the verifier benchmark: every request posts a real answer
-- to a challenge of its own, each answer once. Arguments: the answers file
-- ("challenge_id answer" lines), the check token, and wrk's thread count;
-- thread k posts lines k, k+n, k+2n, ...  An answer past the end of the
-- file, and any answer that is not judged valid, counts as a failure. A
-- fourth argument "key" sends each check with an Idempotency-Key of its
-- own (its challenge id, quoted).
local threads = {}

function setup(thread)
    thread:set("id", #threads)
    table.insert(threads, thread)
end

function init(args)
    local n = tonumber(args[3])
    bodies = {}
    keys = {}
    local i = 0
    for line in io.lines(args[1]) do
        if i % n == id then
            local challenge_id, answer = line:match("(%S+) (%S+)")
            bodies[#bodies + 1] = '{"challenge_id":"' .. challenge_id .. '","answer":"' .. answer .. '"}'
            keys[#keys + 1] = '"' .. challenge_id .. '"'
        end
        i = i + 1
    end
    keyed = args[4] == "key"
    headers = {["Authorization"] = "Bearer " .. args[2], ["Content-Type"] = "application/json"}
    posted = 0
    valid = 0
    failed = 0
end

function request()
    posted = posted + 1
    local body = bodies[posted] or '{"challenge_id":"00","answer":"none"}'
    if keyed then
        headers["Idempotency-Key"] = keys[posted] or '"none"'
    end
    return wrk.format("POST", "/v1/checks", headers, body)
end

function response(status, headers, body)
    if status == 200 and body:find('"verdict":"valid"', 1, true) then
        valid = valid + 1
    else
        failed = failed + 1
    end
end

function done(summary, latency, requests)
    local v, f = 0, 0
    for _, t in ipairs(threads) do
        v = v + t:get("valid")
        f = f + t:get("failed")
    end
    io.write(string.format("keyresp valid %d failed %d p50_us %d p99_us %d\n", v, f,
        latency:percentile(50), latency:percentile(99)))
end
