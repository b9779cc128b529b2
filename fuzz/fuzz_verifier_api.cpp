// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The service's API as any caller may use it, on a real store: an input is
// METHOD, PATH, AUTHORIZATION and BODY, one a line (the body the rest),
// AUTHORIZATION "check" or "admin" standing for a valid token of that role;
// what follows a tab in the AUTHORIZATION line is an Idempotency-Key.
// Every request must get an answer of a status the API documents, a JSON
// body (the metrics aside), and never 500 or 503: on this store nothing
// fails that is not the caller's.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "verifier_fleet.h"

namespace {

std::string next_line(std::string& rest)
{
    const size_t end = rest.find('\n');
    std::string line = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    return line;
}

void hold(const api_response& out, const api_request& r)
{
    static const std::set<int> documented{200, 201, 400, 401, 403, 404, 405, 409, 413, 422, 429};
    if (documented.count(out.status) == 0) {
        std::abort();
    }
    if (r.path == "/metrics" && out.status == 200) {
        return;
    }
    const auto body = nlohmann::json::parse(out.body, nullptr, false);
    if (!body.is_object() || (out.status >= 400 && (!body.contains("error") || !body.contains("detail")))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_fleet& f = the_fuzz_fleet();
    std::string rest(reinterpret_cast<const char*>(data), size);
    api_request r;
    r.method = next_line(rest);
    r.path = next_line(rest);
    r.authorization = next_line(rest);
    if (const size_t tab = r.authorization.find('\t'); tab != std::string::npos) {
        r.idempotency_key = r.authorization.substr(tab + 1);
        r.authorization.resize(tab);
    }
    if (r.authorization == "check") {
        r.authorization = f.check_authorization;
    } else if (r.authorization == "admin") {
        r.authorization = f.admin_authorization;
    }
    r.body = rest;
    if (const auto at_once = f.service->answer_at_once(r)) {
        hold(*at_once, r);
    }
    hold(f.service->handle(r), r);
    prune_now_and_then();
    return 0;
}
