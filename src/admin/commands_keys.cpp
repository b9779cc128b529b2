// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet key: made, put in a token by the key ceremony, and rotated
// (a new generation, the store's current one), its generations listed.
#include "admin/commands.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admin/error.h"
#include "codec/formats.h"
#include "custody/pkcs11.h"
#include "custody/token_keyring.h"
#include "files/fleet_key.h"
#include "fleet/fleet.h"
#include "store/store.h"

namespace {

// The end of a key ceremony: the token computes what the key file does,
// for a derived record, its seed and a sealed seed, or the ceremony failed.
void compare_with_file(const pkcs11_token& token, const secret_bytes& key)
{
    const fleet from_file(key);
    const fleet in_token(token_keyring(token));
    const record_place place{1, 2};
    const uint64_t id = from_file.record_id(place);
    const byte_string sealed = from_file.seal_seed(id, place, 0xbeef, random_bytes(SEAL_NONCE_SIZE));
    if (in_token.key_id() != from_file.key_id() || in_token.record_id(place) != id ||
        in_token.crc_seed(id) != from_file.crc_seed(id) || in_token.open_seed(id, place, sealed) != 0xbeef) {
        input_error(token.name() + ": the token's keys do not compute what the fleet key file does");
    }
}

// The key ceremony: the key file (made first when there is none) put in
// the token, and checked against it. The key, and whether its file was
// made here.
std::pair<secret_bytes, bool> put_in_token(const std::string& path, const std::string& uri)
{
    const pkcs11_token token(uri);
    const bool made = access(path.c_str(), F_OK) != 0;
    if (made) {
        make_fleet_key(path, false);
    }
    secret_bytes key = read_fleet_key(path);
    try {
        put_fleet_keys(token, key);
    } catch (...) {
        // The token took nothing: a key file made for it has no use.
        if (made) {
            unlink(path.c_str());
        }
        throw;
    }
    // From here the token holds the keys: whatever happens, the file
    // stays, for it is their only copy outside the token.
    compare_with_file(token, key);
    std::cout << "fleet key " << path << (made ? " made and" : "") << " put in " << token.name() << ": key id "
              << to_hex(fleet(key).key_id()) << "\n";
    return {std::move(key), made};
}

struct fleet_key_options {
    std::string output;
    bool force = false;
    std::string token;
    std::string store_url;
    bool rotate = false;
    bool list = false;
    std::optional<uint32_t> retire;
    std::optional<uint32_t> compromised;
    std::string from;
};

// A generation taken out of use, or marked compromised from a time on.
int mark_generation(const fleet_key_options& o)
{
    const auto st = store::open(o.store_url, false, store_settings());
    if (o.retire) {
        st->retire_generation(*o.retire, audit_entry{clock_ms(), operator_name(), "fleet-key-retire",
                                                     "generation " + std::to_string(*o.retire)});
        std::cout << "generation " << *o.retire << " retired: its key is refused from now on\n";
        return ADMIN_OK;
    }
    const std::optional<int64_t> from = o.from.empty() ? std::optional(clock_ms()) : parse_utc_time(o.from);
    if (!from) {
        input_error("--from is a time in UTC as 2027-06-30T00:00:00Z");
    }
    const int64_t left = st->compromise_generation(
        *o.compromised, *from,
        audit_entry{clock_ms(), operator_name(), "fleet-key-compromised",
                    "generation " + std::to_string(*o.compromised) + " from " + utc_time(*from)});
    std::cout << "generation " << *o.compromised << " compromised: its records' answers are refused from "
              << utc_time(*from) << "; " << left << " units in service are of it (units --generation "
              << *o.compromised << " lists them: renew them)\n";
    return ADMIN_OK;
}

// A new generation of the fleet key: the file given (made when there is
// none, or put in a token first) becomes the store's current key.
int rotate(const fleet_key_options& o)
{
    bool made = false;
    secret_bytes key;
    if (!o.token.empty()) {
        key = put_in_token(o.output, o.token).first;
    } else {
        made = access(o.output.c_str(), F_OK) != 0;
        if (made) {
            make_fleet_key(o.output, false);
        }
        key = read_fleet_key(o.output);
    }
    const fleet f(key);
    try {
        const auto st = store::open(o.store_url, false, store_settings());
        const uint32_t generation =
            st->add_generation(f, audit_entry{clock_ms(), operator_name(), "fleet-key-rotate", "key " + to_hex(f.key_id())});
        std::cout << "fleet key " << o.output << " is generation " << generation
                  << ", the current one: provisioning, renewal and import use it from now on\n";
    } catch (...) {
        if (made) {
            unlink(o.output.c_str());  // a key the store does not know has no use
        }
        throw;
    }
    return ADMIN_OK;
}

int list_generations(const fleet_key_options& o)
{
    for (const key_generation_row& g : store::open(o.store_url, false, store_settings())->generations()) {
        std::cout << "generation " << g.generation << ": key id " << g.key_id << ", added "
                  << (g.added_at_ms == 0 ? std::string("before generations") : utc_time(g.added_at_ms))
                  << (g.current ? ", current" : "")
                  << (g.retired_at_ms ? ", retired " + utc_time(*g.retired_at_ms) : std::string())
                  << (g.compromised_from_ms ? ", COMPROMISED from " + utc_time(*g.compromised_from_ms) : std::string())
                  << "\n";
    }
    return ADMIN_OK;
}

}  // namespace

command_run declare_fleet_key(CLI::App& c)
{
    auto o = std::make_shared<fleet_key_options>();
    c.add_option("OUTPUT", o->output, "The file to write; with --pkcs11, the fleet key file to put in the token "
                                      "(made first when there is none); with --rotate, the new key's file (made "
                                      "first when there is none)");
    c.add_flag("--force", o->force, "Replace an existing file");
    c.add_option("--pkcs11", o->token, "The pkcs11: URI of a token to put the fleet's derived keys in");
    c.add_option("--store", o->store_url, "The fleet's store, for --rotate and --list: sqlite:PATH or postgresql://...");
    add_store_settings(c);
    c.add_flag("--rotate", o->rotate, "Make OUTPUT the store's next generation of the fleet key, and the current one");
    c.add_flag("--list", o->list, "List the store's generations of the fleet key");
    c.add_option("--retire", o->retire, "Retire generation GEN, which no unit uses any more: its key is refused");
    c.add_option("--compromised", o->compromised,
                 "Mark generation GEN compromised: its records' answers are refused from --from on");
    c.add_option("--from", o->from, "With --compromised: from when, in UTC (2027-06-30T00:00:00Z; default now)");
    return [o] {
        const int modes = (o->rotate ? 1 : 0) + (o->list ? 1 : 0) + (o->retire ? 1 : 0) + (o->compromised ? 1 : 0);
        if ((modes != 0) == o->store_url.empty() || modes > 1) {
            input_error("--store goes with one of --rotate, --list, --retire and --compromised, and they with it");
        }
        if (!o->from.empty() && !o->compromised) {
            input_error("--from goes with --compromised");
        }
        if (o->retire || o->compromised) {
            if (!o->output.empty() || !o->token.empty() || o->force) {
                input_error("--retire and --compromised take only --store (and --from)");
            }
            return mark_generation(*o);
        }
        if (o->list) {
            if (o->rotate || !o->output.empty() || !o->token.empty() || o->force) {
                input_error("--list takes only --store");
            }
            return list_generations(*o);
        }
        if (o->output.empty()) {
            input_error("give OUTPUT: the fleet key file");
        }
        if (o->rotate) {
            if (o->force) {
                input_error("--rotate takes the key file as it is, or makes it; --force would replace a key");
            }
            return rotate(*o);
        }
        if (o->token.empty()) {
            make_fleet_key(o->output, o->force);
            return ADMIN_OK;
        }
        if (o->force) {
            input_error("--force replaces a fleet key file; with --pkcs11 the file is the key the token takes");
        }
        put_in_token(o->output, o->token);
        return ADMIN_OK;
    };
}

