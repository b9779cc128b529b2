// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands for the service's callers: their tokens (made, listed, given
// an expiry, revoked) and the audit trail of what was done with them.
// Every change is written with its audit line in one transaction, naming
// the operator's login.
#include "admin/commands.h"

#include <iostream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "access/token.h"
#include "admin/error.h"
#include "store/store.h"

namespace {

// Manages the service's tokens and prints the audit trail. Times given by the operator go through
// parse_utc_time first and time_from_now second; a span counts forward from now for an expiry and
// backward for a bound of the trail. A token command settles on one job before it opens the store,
// and every change it makes hands the store an entry built here along with the change. A new
// secret reaches the store only as its hash, and is printed once the store has taken the token.
audit_entry audit(const std::string& action, const std::string& subject)
{
    return {clock_ms(), operator_name(), action, subject};
}

// A span of time as given: 90d, 12h, 30m (at most six digits).
std::optional<int64_t> time_from_now(const std::string& text)
{
    static const std::pair<char, int64_t> UNITS[] = {{'d', 86400000}, {'h', 3600000}, {'m', 60000}};
    for (const auto& [unit, ms] : UNITS) {
        // Seven characters are six digits and the unit. The first character that is no digit must
        // be the last one, so "-5d" and "1.5h" are refused, and the minimum of two keeps a bare
        // "d" from reaching stoll with no digits, which would throw.
        if (text.size() >= 2 && text.back() == unit && text.size() <= 7 &&
            text.find_first_not_of("0123456789") == text.size() - 1) {
            // "90d" gives 90 * 86400000 = 7776000000 ms. The largest span, 999999d, is about
            // 8.6e16 ms, well inside int64_t; the limit on digits is what keeps this product from
            // overflowing.
            return std::stoll(text.substr(0, text.size() - 1)) * ms;
        }
    }
    return std::nullopt;
}

// An expiry as given: a UTC time (2027-06-30T00:00:00Z), a time from now
// (90d, 12h, 30m), or "never".
std::optional<int64_t> expiry_from(const std::string& text, int64_t now_ms)
{
    // An empty result means "no expiry" here, not a failure; text that cannot be read goes to
    // input_error at the end instead.
    if (text == "never") {
        return std::nullopt;
    }
    if (const auto at = parse_utc_time(text)) {
        return *at;
    }
    if (const auto span = time_from_now(text)) {
        return now_ms + *span;
    }
    input_error("--expires is a UTC time (2027-06-30T00:00:00Z), a time from now (90d, 12h, 30m) or never");
}

// Every row is judged against the one now_ms passed in, so a token cannot change state partway
// through a listing. Neither form prints the secret's hash.
void list_tokens(store& st, bool json, int64_t now_ms)
{
    for (const token_row& t : st.tokens()) {
        const bool expired = token_expired(t, now_ms);
        if (json) {
            // No expiry and no list of serials are written as null, so each object has the same
            // keys and a reader need not test for a missing one.
            std::cout << nlohmann::json{{"name", t.name},
                                        {"id", t.id},
                                        {"role", t.role},
                                        {"created_at", utc_time(t.created_at_ms)},
                                        {"expires_at", t.expires_at_ms ? nlohmann::json(utc_time(*t.expires_at_ms))
                                                                       : nlohmann::json(nullptr)},
                                        {"expired", expired},
                                        {"serials", t.serials.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.serials)}}
                             .dump()
                      << "\n";
        } else {
            std::cout << t.name << " " << t.id << " " << t.role << " made " << utc_time(t.created_at_ms)
                      << (t.expires_at_ms ? (expired ? " EXPIRED " : " expires ") + utc_time(*t.expires_at_ms)
                                          : std::string(" no expiry"))
                      << (t.serials.empty() ? "" : " serials " + t.serials) << "\n";
        }
    }
}

}  // namespace

// Which options are given selects the job: --name with --role makes a token, with an expiry if
// --expires is there too; --name with --expires but no --role changes an existing token; --list
// and --revoke stand alone.
command_run declare_token(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string name;
        std::string role;
        std::string expires;
        std::string revoke;
        std::string serials;
        bool list = false;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--name", o->name, "Who holds it, as the logs and the audit trail name it");
    c.add_option("--role", o->role, "check (challenges and checks) or admin (units): makes a token");
    c.add_option("--expires", o->expires,
                 "When the token stops working: a UTC time (2027-06-30T00:00:00Z), a time from now (90d, 12h, 30m) "
                 "or never; with --name alone, changes an existing token's");
    c.add_option("--serials", o->serials,
                 "With --role check: the only units it may ask challenges for, a list of serials, each of which may "
                 "end in * (SN-1*,LAB-7); anonymous challenges are then refused it");
    c.add_option("--revoke", o->revoke, "Take the token NAME out of the store: verifiers refuse it within 10 s");
    c.add_flag("--list", o->list, "List the tokens: name, id, role, when made, when they expire (never a secret)");
    c.add_flag("--json", o->json, "With --list: a JSON object a line");
    return [o] {
        const int64_t now = clock_ms();
        // Counts the jobs asked for. --name with --revoke makes 2 and --role alone makes 0; both
        // are refused before the store is opened.
        const int verbs = (o->list ? 1 : 0) + (o->revoke.empty() ? 0 : 1) + (o->name.empty() ? 0 : 1);
        if (verbs != 1) {
            input_error("token takes one of --name (with --role to make one, or --expires), --list, --revoke");
        }
        const auto st = store::open(o->store_url, false, store_settings());
        if (o->list) {
            list_tokens(*st, o->json, now);
            return ADMIN_OK;
        }
        if (!o->revoke.empty()) {
            check_serial(o->revoke);
            // False means that no token had this name, and the run then ends as an input error
            // rather than reporting a revocation.
            if (!st->revoke_token(o->revoke, audit("token-revoke", o->revoke))) {
                input_error("no token is named " + o->revoke);
            }
            std::cout << "token " << o->revoke << " revoked\n";
            return ADMIN_OK;
        }
        check_serial(o->name);  // a name goes into logs and the audit trail as a serial does
        // Empty in two cases, --expires not given and --expires never. Code below that must tell
        // them apart has to look at the option's text.
        const std::optional<int64_t> expires = o->expires.empty() ? std::nullopt : expiry_from(o->expires, now);
        if (o->role.empty()) {
            // Tests the text and not `expires`: "--expires never" is a real request to remove an
            // expiry, though its value is empty.
            if (o->expires.empty()) {
                input_error("--name needs --role to make a token, or --expires to change one");
            }
            if (!st->set_token_expiry(o->name, expires, audit("token-expires", o->name))) {
                input_error("no token is named " + o->name);
            }
            std::cout << "token " << o->name << (expires ? " expires " + utc_time(*expires) : " has no expiry")
                      << "\n";
            return ADMIN_OK;
        }
        const auto r = role_from_name(o->role);
        if (!r) {
            input_error("--role is check or admin");
        }
        // Serials are tested for empty first because valid_scope("") is false, while leaving
        // --serials out is allowed and means every unit. The role is read through *r, so this has
        // to follow the test of r.
        if (!o->serials.empty() && (*r != role::check || !valid_scope(o->serials))) {
            input_error("--serials is a list of serials for a check token, each of which may end in * (SN-1*,LAB-7)");
        }
        const byte_string id = random_bytes(8);
        const byte_string secret = random_bytes(32);
        const std::string token = make_token(id, secret);
        // Splitting the finished token gives the id and secret as hexadecimal text, the same form
        // that bearer_token yields from a request. The stored hash must be of that text: a hash of
        // the 32 raw bytes would never match.
        const auto parts = parse_token(token);
        // Stored before it is printed, so that if this throws, the operator is not left with a
        // token the store does not know.
        st->add_token({parts->id, o->name, role_name(*r), secret_hash(parts->secret), expires, now, o->serials}, now,
                      audit("token-add", o->name));
        // The only time the secret is shown: the store keeps its hash.
        std::cout << token << "\n";
        return ADMIN_OK;
    };
}

// Only reads the trail. --who and --action stay optional down to the filter, so an option left out
// differs from one given as an empty text.
command_run declare_audit(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string since;
        std::string until;
        std::optional<std::string> who;
        std::optional<std::string> action;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--since", o->since, "Lines at or after this UTC time (2027-06-30T00:00:00Z) or this long ago (90d, 12h, 30m)");
    c.add_option("--until", o->until, "Lines before this UTC time, or this long ago");
    c.add_option("--who", o->who,
                 "Lines of this person (keyresp-admin:PERSON) or token (TOKEN@ADDRESS), or a whole name as shown");
    c.add_option("--action", o->action, "Lines of this action (provision, unlock, token-add, fence, ...)");
    c.add_flag("--json", o->json, "A JSON object a line");
    return [o] {
        const int64_t now = clock_ms();
        // The return type is spelled out because the branches return nullopt and an int64_t, from
        // which a lambda cannot deduce one. An empty text leaves that side of the range open;
        // "12h" gives now less 43200000 ms.
        const auto bound = [now](const std::string& text, const char* name) -> std::optional<int64_t> {
            if (text.empty()) {
                return std::nullopt;
            }
            if (const auto at = parse_utc_time(text)) {
                return *at;
            }
            if (const auto ago = time_from_now(text)) {
                return now - *ago;
            }
            input_error(std::string(name) + " is a UTC time (2027-06-30T00:00:00Z) or a time ago (90d, 12h, 30m)");
        };
        // Both bounds count from the same now: --since 24h with --until 12h covers exactly twelve
        // hours.
        const audit_filter filter{bound(o->since, "--since"), bound(o->until, "--until"), o->who, o->action};
        for (const audit_entry& e : store::open(o->store_url, false, store_settings())->audit_trail(filter)) {
            if (o->json) {
                // With the indent of -1 each object stays on one line. The replace handler puts
                // U+FFFD in place of bytes that are not UTF-8; the default one would throw and cut
                // the listing short.
                std::cout << nlohmann::json{{"at", utc_time(e.at_ms)}, {"who", e.who}, {"action", e.action},
                                            {"subject", e.subject}}
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          << "\n";
            } else {
                // A subject may be an operator's text (a reason, a file's
                // name): a line of the trail stays one line.
                std::cout << utc_time(e.at_ms) << " " << e.who << " " << e.action << " " << escaped_line(e.subject)
                          << "\n";
            }
        }
        // Pushes out what is still buffered before the run hands back its exit code.
        std::cout.flush();
        return ADMIN_OK;
    };
}
