#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
"""Puts one-line faults into the checking side, one at a time, and runs the
tests that cover the unit against each: a fault no test fails on is a
behaviour the suite does not hold. Not part of the suite (each fault costs
a build and a test run); run it after changing the checking side's code
or tests, on a configured release build:

    python3 tools/mutants.py [--only SUBSTRING] [--from N] [--jobs N]

(--only picks the faults whose file, text or tests pattern holds SUBSTRING;
--from N starts at the list's fault N.)

Prints a line a fault and a count at the end; the sources are put back
whatever happens. A fault that the text no longer matches is reported, so
that the list keeps up with the code."""
import argparse
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"

# The tests that cover each part, as ctest -R patterns.
FLEET = r"Verdict|Fleet\.|FF1|FleetKeys|Answer|StoreTest"
STORE = r"StoreTest|Store\.|Sql\.|Api\.|FleetE2e"
ACCESS = r"AccessToken|Api\.|FramingAndHeaders"
API = r"Api\.|RateLimit|RequestBody|Metrics|VerifierHardening|VerifierE2e|VerifierFaults"
HTTP = r"VerifierHardening|VerifierConnections|VerifierHungStore|VerifierBehindAProxy"
FILES = r"AdminFleetKey|FleetE2e"
CUSTODY = r"Pkcs11Token|TokenKeyring|VerifierOnAToken|SealMismatch"
CALLERS = r"StoreTest\.(.*Token|.*Key|.*Kept)|VerifierCallers|AccessToken"
ADMIN = r"Admin|FleetE2e|Messages|PermissionMessages|Operator|Progress"
RESTORE = r"StoreBackup|Journal\.|StoreTest\..*(Fence|Restore|Replay|Lines|Changes|Lock)|RestoreHistory|FleetE2e"
VERIFIER = r"Options\.|ConfigFile|VerifierSignals|VerifierConfig|VerifierVersion|Metrics|BuildInfo|Api\."

# (file, text, replacement, tests): each a fault a slip of one line makes.
MUTANTS = [
    ("src/custody/token_keyring.cpp", "(rv == CKR_GENERAL_ERROR && own_seal_opens())", "false", CUSTODY),
    # Not listed: the call of seal_mismatch left out (token_keyring.cpp's
    # open). No real token fails C_Decrypt on demand after C_DecryptInit
    # took the same key, and the tests use no stand-in: the rule itself
    # is held by SealMismatch's table.
    ("src/custody/token_keyring.cpp", "    return rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_ENCRYPTED_DATA_LEN_RANGE ||",
     "    return rv != CKR_OK ||", CUSTODY),
    ("src/custody/token_keyring.cpp", "a.push_back(attribute(CKA_EXTRACTABLE, no));",
     "a.push_back(attribute(CKA_EXTRACTABLE, yes));", CUSTODY),
    ("src/custody/token_keyring.cpp", "a.push_back(attribute(CKA_SENSITIVE, yes));",
     "a.push_back(attribute(CKA_SENSITIVE, no));", CUSTODY),
    ("src/custody/pkcs11.cpp", "if (p11_kit_uri_get_pin_value(uri.get()) != nullptr) {", "if (false) {", CUSTODY),
    ("src/custody/pkcs11.cpp", "if (rv != CKR_USER_ALREADY_LOGGED_IN) {", "if (true) {", CUSTODY),
    ("src/verifier/api.cpp", "            k.reload();", "            (void)k;", CUSTODY),
    ("src/verifier/api_store.cpp", "            lane_.reset();  // its connection or its key session may be gone", "", CUSTODY),
    ("src/store/schema.cpp", "\"ALTER TABLE units ADD CONSTRAINT units_unit_number_key UNIQUE (unit_number) WITH "
     "(fillfactor = 100)\",", "\"SELECT 1\",", STORE),
    ("src/fleet/verdict.cpp", "j.spend_record = f.record_known;", "j.spend_record = false;", FLEET),
    ("src/fleet/verdict.cpp", "if (f.challenge_used) {", "if (false) {", FLEET),
    ("src/fleet/verdict.cpp", "} else if (!f.identified && !f.record_known) {",
     "} else if (!f.identified && f.record_known) {", FLEET),
    ("src/fleet/verdict.cpp", "} else if (f.identified && !f.record_expected) {",
     "} else if (!f.record_expected) {", FLEET),
    ("src/fleet/verdict.cpp", "} else if (!f.identified && f.record_spent_before) {",
     "} else if (f.record_spent_before) {", FLEET),
    ("src/fleet/verdict.cpp", "j.failures = failure_count::reset;", "j.failures = failure_count::keep;", FLEET),
    ("src/fleet/verdict.cpp", "    } else if (f.unit_locked) {", "    } else if (false) {", FLEET),
    ("src/fleet/fleet.cpp", "place.index >= RECORD_INDEX_LIMIT", "place.index > RECORD_INDEX_LIMIT", FLEET),
    ("src/fleet/fleet.cpp", "count > KEY_RECORD_MAX_COUNT", "count > KEY_RECORD_MAX_COUNT + 1", FLEET),
    ("src/store/answers.cpp", "out.expired = now_ms > as_int(r.at(3));",
     "out.expired = now_ms >= as_int(r.at(3));", STORE),
    ("src/store/checks.cpp", "WHERE expires_at < $1 ORDER BY expires_at LIMIT $2",
     "WHERE expires_at <= $1 ORDER BY expires_at LIMIT $2", STORE),
    ("src/store/checks.cpp", "(SELECT id FROM challenges WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)",
     "(SELECT id FROM challenges WHERE expires_at < $1 ORDER BY expires_at DESC LIMIT $2)", STORE),
    ("src/store/answers.cpp", "named->place.index < (named->pending ? owner->pending->next_index : owner->next_index);",
     "named->place.index <= (named->pending ? owner->pending->next_index : owner->next_index);", STORE),
    ("src/store/answers.cpp", "!u->imported && u->generation == generation && place.index < u->records) {",
     "!u->imported && u->generation == generation && place.index <= u->records) {", STORE),
    ("src/store/answers.cpp", "!u->imported && u->generation == generation && place.index < u->records) {",
     "u->generation == generation && place.index < u->records) {", STORE),
    # Renewals: the counters that keep one index for both files, the
    # records a challenge may be answered from, the switch.
    ("src/store/checks.cpp", "\" pending_next = pending_next + CASE WHEN pending_next < pending_records THEN 1 ELSE 0 END\"",
     "\" pending_next = pending_next + CASE WHEN pending_next < pending_records THEN 0 ELSE 0 END\"", STORE),
    ("src/store/checks.cpp", "h.index = std::max(current_next, pending_next) - 1;", "h.index = current_next - 1;", STORE),
    ("src/store/answers.cpp", "if (u->unit_number == asked.unit || u->unit_number == asked.renewal) {",
     "if (u->unit_number == asked.unit) {", STORE),
    ("src/store/answers.cpp", "if (u->pending && u->pending->unit_number == asked.renewal) {", "if (u->pending) {",
     STORE),
    ("src/store/answers.cpp", "const int64_t i = asked.index - base;", "const int64_t i = asked.index - base - 1;",
     STORE),
    ("src/store/answers.cpp", "a.renews = a.j.result == verdict::valid && named->pending",
     "a.renews = false && named->pending", STORE),
    ("src/store/renewals.cpp", "const int64_t passed = as_int(u.rows[0].at(0)) - r.index_base;",
     "const int64_t passed = 0;", STORE),
    # The fence and its replay: each line only moves the store forward.
    ("src/store/backup.cpp", "\" THEN pending_records ELSE pending_next + $1 END\"",
     "\" THEN pending_records ELSE pending_next END\"", RESTORE),
    ("src/store/backup.cpp", "\" next_index = CASE WHEN pending_number = $2 THEN pending_next\"",
     "\" next_index = CASE WHEN 0 = 1 THEN pending_next\"", RESTORE),
    ("src/store/backup.cpp", "before_count && e.at_ms >= since_ms - REPLAY_MARGIN_MS",
     "before_count && e.at_ms >= since_ms", RESTORE),
    ("src/store/backup.cpp", "e.seq > count.last && given", "e.seq > count.last + 1 && given", RESTORE),
    ("src/store/backup.cpp", "given.insert(journal::line(e)).second", "(given.insert(journal::line(e)), true)", RESTORE),
    ("src/store/backup.cpp", "\"SELECT 1 FROM tokens WHERE id = $1 OR name = $2\"",
     "\"SELECT 1 FROM tokens WHERE id = $1 OR 0 = CAST($2 AS BIGINT)\"", RESTORE),
    ("src/store/backup.cpp", "\"UPDATE units SET locked = 1 WHERE unit_number = $1 AND locked = 0\"",
     "\"UPDATE units SET locked = 1 WHERE unit_number = $1\"", RESTORE),
    ("src/store/backup.cpp", "if ((now && now->current >= e.unit_number) || number_taken(db, e.serial, e.unit_number)) {",
     "if (now && now->current > e.unit_number) {", RESTORE),
    ("src/store/backup.cpp", "    const bool keeps_pending = now->pending && *now->pending > e.unit_number;\n    if (now->pending && !keeps_pending) {",
     "    const bool keeps_pending = false;\n    if (now->pending && !keeps_pending) {", RESTORE),
    ("src/store/backup.cpp", "if (ends.cancelled.contains({e.serial, e.unit_number})) {",
     "if (ends.cancelled.contains({e.serial, 0})) {", RESTORE),
    ("src/store/backup.cpp", "(now->pending && *now->pending >= e.unit_number) ||", "", RESTORE),
    ("src/store/backup.cpp", "    db.exec(\"UPDATE changes_counted SET last = $1 WHERE id = 1 AND last < $1\", {as_param(last)});",
     "", RESTORE),
    ("src/store/backup.cpp", "e.audit->subject + \" (replayed by the fence)\"", "e.audit->subject", RESTORE),
    ("src/store/backup.cpp", "    return db.exec(\"DELETE FROM tokens WHERE name = $1 AND created_at <= $2\", {e.token.name, e.at_ms})",
     "    return db.exec(\"DELETE FROM tokens WHERE name = $1 AND 0 <= $2\", {e.token.name, e.at_ms})", RESTORE),
    ("src/store/backup.cpp", "return move_units(db, int64_t{e.records}) != 0;", "return move_units(db, int64_t{e.records} * 0) != 0;", RESTORE),
    ("src/store/store.cpp", "        journal({fenced}, line);", "", RESTORE),
    ("src/store/store.cpp", "consider(r.highest_limit, \"a verifier's limit in the changes since the copy\");", "", RESTORE),
    ("src/store/limits.cpp", "ORDER BY per_minute DESC, verifier LIMIT 1", "ORDER BY per_minute, verifier LIMIT 1", RESTORE),
    ("src/store/store.cpp", "as_int(db_->exec(\"UPDATE changes_counted SET last = last + 1 WHERE id = 1 RETURNING last\")",
     "as_int(db_->exec(\"UPDATE changes_counted SET last = last WHERE id = 1 RETURNING last\")", RESTORE),
    # The changes file.
    ("src/store/journal.cpp", "            j[\"serials\"] = e.token.serials;", "", RESTORE),
    ("src/store/journal.cpp", "if (e.seq == 0 ? through > 0 : e.seq <= through) {", "if (e.seq == 0 || e.seq <= through) {",
     RESTORE),
    ("src/store/journal.cpp", "if (e.seq == 0 ? through > 0 : e.seq <= through) {", "if (e.seq == 0 ? through > 0 : e.seq < through) {",
     RESTORE),
    ("src/store/journal.cpp", "const int fd = held(path, O_RDONLY, LOCK_EX, made);", "const int fd = held(path, O_RDONLY, LOCK_SH, made);",
     RESTORE),
    # Not listed: held()'s check that the file it locked is still the one
    # the path names. Leaving it out loses a line only when an append opens
    # the file before a compaction's rename and locks it after the
    # compaction lets go, a window of microseconds that 1,200 appends
    # against back-to-back compactions did not hit once.
    ("src/store/journal.cpp", "        j[\"audit\"] = {{\"at\", e.audit->at_ms}", "        j[\"lost\"] = {{\"at\", e.audit->at_ms}", RESTORE),
    ("src/store/check_batch.cpp", "        if (a.renews) {\n            throw tangled{};",
     "        if (false) {\n            throw tangled{};", STORE),
    # Generations: a record only of its unit's generation; provisioning
    # with the current key alone.
    ("src/store/answers.cpp", "!u->imported && u->generation == generation && place.index < u->records",
     "!u->imported && place.index < u->records", FLEET),
    ("src/store/units.cpp", "    if (generation != current) {", "    if (false) {", STORE),
    ("src/store/answers.cpp", "return k.generation == named->generation && k.compromised;",
     "return k.generation == named->generation && !k.compromised;", STORE),
    ("src/store/store.cpp", "out.push_back({it->second.generation, f, from && *from <= now_ms});",
     "out.push_back({it->second.generation, f, from && *from < now_ms});", STORE),
    ("src/store/units.cpp", "    if (!used.rows.empty()) {", "    if (false) {", STORE),
    ("src/store/store.cpp", "        if (generations_.at(id).retired_at_ms) {", "        if (false) {", STORE),
    ("src/fleet/fleet.cpp", "const uint32_t at = (shift + i) % count;", "const uint32_t at = (shift * 0 + i) % count;",
     FILES),
    ("src/store/units.cpp", "if (end > UNIT_NUMBER_LIMIT) {", "if (end > UNIT_NUMBER_LIMIT + 1) {", STORE),
    ("src/store/units.cpp", "if (!aliased.contains(n)) {", "if (true) {", STORE),
    ("src/store/units.cpp", "if (!taken.rows.empty()) {", "if (false) {", STORE),
    ("src/store/check_batch.cpp", "                throw tangled{};", "                (void)0;", STORE),
    ("src/store/check_batch.cpp", "            if (mine && !item.key) {\n                w.unclaimed.push_back",
     "            if (false) {\n                w.unclaimed.push_back", STORE),
    ("src/store/check_batch.cpp", "return spent.contains({p.unit, p.index});", "return spent.contains({p.unit, p.index + 1});", STORE),
    ("src/store/answers.cpp", "if (failures == a.judged->failures && locked == a.judged->locked) {",
     "if (locked == a.judged->locked) {", STORE),
    ("src/store/checks.cpp", ".affected != 0;\n}", ".affected == 0;\n}", STORE),
    ("src/store/answers.cpp", "const bool locked = failures >= max_failures || a.judged->locked;",
     "const bool locked = failures > max_failures || a.judged->locked;", STORE),
    ("src/store/answers.cpp", "? 0 : a.judged->failures + 1;", "? a.judged->failures : a.judged->failures + 1;", STORE),
    ("src/store/units.cpp",
     "u.records_left = u.records - u.next_index - static_cast<uint32_t>(as_int(row.at(UNIT_COLUMN_COUNT + 1)));",
     "u.records_left = u.records - u.next_index;", STORE),
    ("src/store/answers.cpp", "        return out;  // which unit or record it was is not told for an id never issued",
     "", STORE),
    ("src/store/callers.cpp", "        if (e.fault == store_fault::constraint) {\n            input_error(\"a token named",
     "        if (e.fault == store_fault::busy) {\n            input_error(\"a token named", STORE),
    ("src/store/checks.cpp", "if (limit <= 0) {", "if (limit < 0) {", STORE),
    ("src/store/checks.cpp", "\"SELECT locked, CASE", "\"SELECT 0, CASE", STORE),
    ("src/store/limits.cpp", "ELSE $2 END) + $3 <= $4\";\nconst char* const TAKE_ANONYMOUS",
     "ELSE $2 END) + $3 < $4\";\nconst char* const TAKE_ANONYMOUS", STORE),
    ("src/store/limits.cpp", "SET challenges_until = (CASE WHEN challenges_until > $2 THEN challenges_until ELSE $2 END) + $3",
     "SET challenges_until = $2 + $3", STORE),
    ("src/store/units.cpp", "DELETE FROM imported_records WHERE unit_number = $1", "DELETE FROM imported_records WHERE unit_number = $1 AND 0 = 1", STORE),
    ("src/store/store.cpp", "next_unit_number + 1 WHERE id = 1\").affected",
     "next_unit_number WHERE id = 1\").affected", STORE),
    ("src/store/store.cpp", "        db_->exec(\"UPDATE fleet SET next_unit_number = next_unit_number - 1 WHERE id = 1\");\n",
     "", STORE),
    ("src/store/sqlite_engine.cpp", "if (!made && ours != nullptr &&", "if (false && ours != nullptr &&", STORE),
    ("src/store/store.cpp", "    ::fchmod(fd, 0600);", "    ::fchmod(fd, 0644);", STORE),
    ("src/store/postgres_engine.cpp", "if (code.rfind(\"23\", 0) == 0) {", "if (code.rfind(\"24\", 0) == 0) {", STORE),
    ("src/access/token.cpp", "authorization[scheme.size()] != ' '", "authorization[scheme.size()] == 'x'", ACCESS),
    ("src/access/token.cpp", "std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]",
     "authorization[i] != scheme[i]", ACCESS),
    ("src/access/token.cpp", "return a.size() == b.size() && CRYPTO_memcmp", "return a.size() >= b.size() && CRYPTO_memcmp", ACCESS),
    ("src/access/token.cpp", "find_first_not_of(\"0123456789abcdef\")", "find_first_not_of(\"0123456789abcdefABCDEF\")", ACCESS),
    ("src/verifier/api.cpp", "if (row->role != role) {", "if (row->role == \"x\") {", API),
    ("src/verifier/api.cpp", "    denied.headers.emplace_back(\"WWW-Authenticate\", \"Bearer\");\n", "", API),
    ("src/verifier/api.cpp", "        refusal->headers.emplace_back(\"Allow\", allowed);\n", "", API),
    ("src/verifier/api.cpp", "if (row->expires_at_ms && clock_ms() >= *row->expires_at_ms) {",
     "if (row->expires_at_ms && clock_ms() > *row->expires_at_ms + 60000) {", API),
    ("src/verifier/api.cpp", "serial ? now->unit_challenges_per_minute : now->anonymous_challenges_per_minute",
     "now->unit_challenges_per_minute", API),
    ("src/verifier/api.cpp", "        return std::nullopt;\n    }\n    return finish(run(*to, r, serial), started, to);", "    }\n    return finish(run(*to, r, serial), started, to);", API),
    ("src/verifier/api.cpp", "            const std::lock_guard<std::mutex> lock(pool_mutex_);\n            pool_.clear();\n        }\n        api_response out = api_error(503, \"store_unavailable\"",
     "        }\n        api_response out = api_error(503, \"store_unavailable\"", API),
    ("src/verifier/api.cpp", "if (!id_bytes || id_bytes->size() != 16) {", "if (!id_bytes || id_bytes->size() > 17) {", API),
    ("src/verifier/api.cpp", "if (want[i] == \"{serial}\" && plain_name(std::string(got[i]))) {",
     "if (want[i] == \"{serial}\") {", API),
    ("src/verifier/api.cpp", "    if (!body.has(\"challenge_id\") || !body.has(\"answer\")) {",
     "    if (!body.has(\"challenge_id\") && !body.has(\"answer\")) {", API),
    ("src/verifier/api.cpp", "    c.s->st->record_audit({clock_ms(), who(c), \"show\", c.serial});\n", "", API),
    ("src/verifier/metrics.cpp", "while (at < BUCKETS.size() && seconds > BUCKETS[at]) {",
     "while (at < BUCKETS.size() && seconds >= BUCKETS[at]) {", API),
    ("src/verifier/metrics.cpp", "pruned_ += static_cast<uint64_t>(challenges > 0 ? challenges : 0);",
     "pruned_ += 1;", API),
    ("src/verifier/request_body.cpp", "!open_objects.back().insert(parsed.get<std::string>()).second",
     "false", API),
    ("src/verifier/request_body.cpp", "if (!value.is_string()) {", "if (value.is_null()) {", API),
    ("src/verifier/http_server.cpp", "codings.back() != \"chunked\"", "codings.front() != \"chunked\"", HTTP),
    ("src/verifier/http_server.cpp", "req.count(http::field::host) != 1", "req.count(http::field::host) < 1", HTTP),
    ("src/verifier/http_server.cpp", "if (req.count(http::field::authorization) > 1) {",
     "if (req.count(http::field::authorization) > 2) {", HTTP),
    ("src/verifier/http_server.cpp", "if (holds >= settings.max_per_client && !trusted(client)) {",
     "if (holds > settings.max_per_client && !trusted(client)) {", HTTP),
    ("src/verifier/http_server.cpp", "if (holds >= settings.max_per_client && !trusted(client)) {",
     "if (holds >= settings.max_per_client) {", HTTP),
    ("src/verifier/http_server.cpp", "if ((at->first > holds || at->second == client) && !waiting.empty()) {",
     "if (!waiting.empty()) {", HTTP),
    ("src/verifier/http_server.cpp", "    busy_ = true;\n    leave_waiting();\n    // What needs no store",
     "    busy_ = true;\n    // What needs no store", HTTP),
    ("src/verifier/http_server.cpp", "std::string last = all.substr(all.rfind(',') + 1);",
     "std::string last = all.substr(0, all.find(','));", HTTP),
    ("src/verifier/http_server.cpp", "if (req.count(\"X-Forwarded-For\") != 1) {",
     "if (req.count(\"X-Forwarded-For\") < 1) {", HTTP),
    ("src/verifier/api.cpp", "return c.request.client.empty() ? c.caller->name : c.caller->name + \"@\" + c.request.client;",
     "return c.caller->name;", API),
    ("src/verifier/http_server.cpp", "response_.keep_alive(keep_alive && !owner_.stopping);",
     "response_.keep_alive(keep_alive);", HTTP),
    ("src/verifier/http_server.cpp", "if (req.version() < 11 || codings.empty()", "if (codings.empty()", HTTP),
    ("src/files/fleet_key.cpp", "(st.st_mode & S_IRWXO) != 0", "(st.st_mode & S_IROTH) != 0", FILES),
    ("src/store/checks.cpp", "            !limits::take_wrong_answer(db, item.caller,",
     "            false && !limits::take_wrong_answer(db, item.caller,", CALLERS),
    ("src/store/check_batch.cpp", "if (adds_failure(a) && !item.caller.empty() && !wrong.take(item.caller, f->unit_number)) {",
     "if (false) {", CALLERS),
    ("src/store/limits.cpp", "if ((unit_per_hour_ != 0 && !of_unit.room(unit_until)) || (per_hour_ != 0 && !of_all.room(until))) {",
     "if (unit_per_hour_ != 0 && !of_unit.room(unit_until)) {", CALLERS),
    ("src/store/limits.cpp", "+ w.n * CAST($3 AS BIGINT)", "+ CAST($3 AS BIGINT)", CALLERS),
    ("src/store/limits.cpp", "(per_hour == 0 || take(db, TAKE_TOKEN_WRONG,", "(true || take(db, TAKE_TOKEN_WRONG,", CALLERS),
    ("src/store/checks.cpp", "        if (limit.token_unit_per_minute != 0 &&", "        if (false &&", CALLERS),
    ("src/store/checks.cpp", "    if (serial && limit.token_per_minute != 0 &&", "    if (false &&", CALLERS),
    ("src/store/store.cpp", "callers::write_audit_at_commit(*db_, {now_ms, c->locked->by, \"lock\", c->locked->serial});",
     "", CALLERS),
    ("src/store/responses.cpp", "WHERE id = $1 AND check_key IS NULL\";", "WHERE id = $1\";", CALLERS),
    ("src/store/checks.cpp", "        kept = responses::found_of(c.rows[0], CHALLENGE_COLUMN_COUNT + 1, *key, responses::CHECKED);",
     "        kept = std::nullopt;", CALLERS),
    ("src/store/responses.cpp", "if (r.at(at + 1) != k.body_digest) {", "if (k.body_digest.empty()) {", CALLERS),
    ("src/store/check_batch.cpp", "                w.to_keep.push_back({item.challenge_id, *item.key, o.kept.body});", "", CALLERS),
    ("src/verifier/api.cpp", "key = responses::key_of(c.caller->id, *k,", "key = responses::key_of(\"\", *k,", CALLERS),
    ("src/store/responses.cpp", "\"UPDATE challenges SET used = 1, check_key = $2", "\"UPDATE challenges SET check_key = $2", CALLERS),
    ("src/store/responses.cpp", "\"UPDATE challenges SET used = 1, check_key = w.k", "\"UPDATE challenges SET check_key = w.k", CALLERS),
    ("src/store/checks.cpp", "\" FROM challenges WHERE id = $1 FOR UPDATE\",", "\" FROM challenges WHERE id = $1\",", CALLERS),
    ("src/store/schema.cpp", "                step.rewrite(db);", "", CALLERS),
    ("src/store/responses.cpp", "        return std::pair<sql_param, sql_param>{digest_of(*text), kept_digest(*sha256)};",
     "        return std::pair<sql_param, sql_param>{*text, kept_digest(*sha256)};", CALLERS),
    ("src/store/checks.cpp", "    if (!responses::hold(db, *keyed.key)) {", "    if (false) {", CALLERS),
    ("src/store/checks.cpp", "    limits::forget(db, before_ms, limit);", "", CALLERS),
    ("src/verifier/api.cpp", "if (!c.caller->serials.empty() && !(serial && in_scope(c.caller->serials, *serial))) {",
     "if (!c.caller->serials.empty() && serial && !in_scope(c.caller->serials, *serial)) {", CALLERS),
    ("src/access/token.cpp", "if (!e.empty() && e.back() == '*') {", "if (false) {", CALLERS),
    ("src/verifier/request_body.cpp", "} else if (c == '\"' || c < 0x20 || c > 0x7e) {", "} else if (c == '\"') {", CALLERS),
    # The faults one-line slips got past the suite with, each now held.
    ("src/store/answers.cpp", "    facts.unit_locked = judged != nullptr && judged->locked;",
     "    facts.unit_locked = owner != nullptr ? owner->locked : judged != nullptr && judged->locked;", STORE),
    ("src/store/units.cpp", "\"UPDATE units SET locked = 0, failures = 0 WHERE serial = $1\"",
     "\"UPDATE units SET locked = 0 WHERE serial = $1\"", STORE),
    ("src/store/units.cpp", "next_index = 0, failures = 0, locked = 0, imported = $4,", "next_index = 0, imported = $4,", STORE),
    ("src/store/units.cpp", "\" AND s.record_index >= units.next_index),\"", "\" AND s.record_index > units.next_index),\"",
     STORE),
    ("src/store/check_batch.cpp", "\" FROM units\" WAVE_UNITS \" ORDER BY unit_number FOR UPDATE\";",
     "\" FROM units\" WAVE_UNITS \" ORDER BY unit_number\";", STORE),
    ("src/admin/commands_callers.cpp", "{'h', 3'600'000}", "{'h', 360'000}", ADMIN),
    ("src/admin/commands_backup.cpp", "            if (!since) {", "            if (false) {", ADMIN),
    ("src/custody/token_keyring.cpp", "    if (found.size() != 1) {", "    if (found.empty()) {", CUSTODY),
    ("src/custody/pkcs11.cpp", "const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);",
     "const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;", CUSTODY),
    ("src/verifier/api_store.cpp", "    const int64_t cut = clock_ms() - settings_.prune_after_s * 1000;",
     "    const int64_t cut = clock_ms();", API),
    ("src/verifier/http_server.cpp",
     "out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view(\"/._:-\").find(c) != std::string_view::npos)",
     "out += (std::isprint(static_cast<unsigned char>(c)) != 0)", HTTP),
    ("src/access/token.cpp", "return s.size() == digits && s.find_first_not_of", "return s.size() >= digits && s.find_first_not_of",
     ACCESS),
    ("src/store/limits.cpp", "share(window_ms * NS_A_MS / (count == 0 ? 1 : count))",
     "share((window_ms * NS_A_MS + (count == 0 ? 0 : count - 1)) / (count == 0 ? 1 : count))", STORE),
    ("src/access/token.cpp", "CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0",
     "CRYPTO_memcmp(a.data(), b.data(), a.size() > 0 ? a.size() - 1 : 0) == 0", ACCESS),
    # What the operator meets: audit lines, the person, messages.
    ("src/store/store.cpp", "            callers::write_audit(*db_, {now, who, force ? \"provision-force\" : \"provision\", u.serial});",
     "", ADMIN),
    ("src/store/store.cpp", "        callers::write_audit(*db_, {now, who, force ? \"import-force\" : \"import\", serial});", "", ADMIN),
    ("src/store/store.cpp", "        if (who && gone > 0) {", "        if (who) {", ADMIN),
    ("src/store/schema.cpp", "        if (from < STORE_SCHEMA_VERSION) {", "        if (from == 0) {", STORE),
    ("src/store/callers.cpp", "\" AND (CAST($4 AS TEXT) IS NULL OR action = $4)\"", "\"\"", STORE),
    ("src/store/callers.cpp", "      OR substr(token_name, 1, length($3) + 1) = $3 || '@')\"", "      )\"", STORE),
    ("src/admin/operator.cpp", "    } else if (who.login_uid) {", "    } else if (false) {", ADMIN),
    ("src/admin/operator.cpp", "    } else if (who.sudo_user && plain_name(*who.sudo_user)) {", "    } else if (who.sudo_user) {", ADMIN),
    ("src/admin/commands_units.cpp", "->unlock(o->serial, audit_entry{clock_ms(), operator_name(), \"unlock\", o->serial})) {",
     "->unlock(o->serial)) {", ADMIN),
    ("src/files/files.cpp", "        if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) {", "        if (false) {", ADMIN),
    ("src/files/fleet_key.cpp", "    if ((st.st_mode & S_IWGRP) != 0) {", "    if (false) {", FILES),
    ("src/store/store.cpp", "            if (!fenced.empty()) {", "            if (false) {", ADMIN),
    ("src/admin/main.cpp", "    size_t best = 3;  // more edits than two is no longer a typo", "    size_t best = 1;", ADMIN),
    ("src/admin/progress.cpp", "    if (drawn_ != 0 && now - last_ < EVERY) {", "    if (now - last_ < EVERY) {", ADMIN),
    ("src/admin/progress.cpp", "    return !json && isatty(STDERR_FILENO) == 1;", "    return !json;", ADMIN),
    ("src/admin/commands_fleet.cpp", "            shown.clear();", "", ADMIN),
    # The verifier's settings, reload, readiness and bounds.
    ("src/verifier/options.cpp", "{ return a.http.workers != b.http.workers; }",
     "{ return a.http.max_connections != b.http.max_connections; }", VERIFIER),
    ("src/verifier/options.cpp", "    {\"ttl\", [](const api_settings& s) { return s.challenge_ttl_s; }},", "", VERIFIER),
    ("src/verifier/config_file.cpp", "        if (key == name) {", "        if (false) {", VERIFIER),
    ("src/verifier/config_file.cpp", "(value.size() < 2 || value.back() != value[0])", "(value.size() < 2)", VERIFIER),
    ("src/verifier/http_server.cpp", "            if (signal_info.ssi_signo == SIGHUP) {", "            if (false) {", VERIFIER),
    ("src/verifier/main.cpp", "    service.reload(next.settings);", "", VERIFIER),
    ("src/verifier/api.cpp", "    if (!ready_probing_ && (!ready_at_ || now - *ready_at_ >= READY_PROBE_EVERY)) {",
     "    if (!ready_at_ || now - *ready_at_ >= READY_PROBE_EVERY) {", API),
    ("src/verifier/http_server.cpp", "    r.deadline = queued + owner_.settings.queue_timeout;", "", HTTP),
    ("src/store/sqlite_engine.cpp", "        within_deadline();", "", HTTP),
    ("src/verifier/main.cpp", "    std::signal(SIGPIPE, SIG_IGN);", "", VERIFIER),
    ("src/verifier/metrics.cpp", "        add(\"process_open_fds\", \"gauge\", \"Number of open file descriptors.\", open - 1);",
     "        add(\"process_open_fds\", \"gauge\", \"Number of open file descriptors.\", open);", VERIFIER),
    ("src/verifier/api_store.cpp", "        store_failure(e.fault, \"the store takes no writes, so the verifier does not start: \" + e.message);",
     "        (void)e;", ADMIN),
    # Written fresh for the code of the configuration, reload, log, metrics,
    # upgrade and timeline work (2027-01-03), not from any list of faults.
    ("src/verifier/config_file.cpp", "            if (value.empty()) {\n                kept.clear();", "            if (false) {\n                kept.clear();", VERIFIER),
    ("src/verifier/config_file.cpp", "return repeatable.contains(item.name) && item.inputs.empty();", "return false;", VERIFIER),
    ("src/verifier/config_file.cpp", "const auto [at, fresh] = first.emplace(name, line);", "const auto [at, fresh] = first.emplace(name, line + 1);", VERIFIER),
    ("src/verifier/config_file.cpp", "            if (repeatable.contains(name)) {\n                continue;", "            if (false) {\n                continue;", VERIFIER),
    ("src/verifier/config_file.cpp", "if (entry.path().extension() == \".conf\" && entry.is_regular_file(ec)) {", "if (entry.is_regular_file(ec)) {", VERIFIER),
    ("src/verifier/config_file.cpp", "    std::sort(drop_ins.begin(), drop_ins.end());", "    std::sort(drop_ins.rbegin(), drop_ins.rend());", VERIFIER),
    ("src/verifier/reload.cpp", "if (const std::vector<std::string> keys = unusable_key_files(next.fleet_keys); !keys.empty()) {", "if (const std::vector<std::string> keys = unusable_key_files({}); !keys.empty()) {", VERIFIER),
    ("src/verifier/reload.cpp", "return now->outcome.taken ? 0 : 1;", "return 0;", VERIFIER),
    ("src/verifier/reload.cpp", "const uint64_t seen = before && before->pid == pid ? before->reloads : 0;", "const uint64_t seen = 0;", VERIFIER + r"|Reload\."),
    ("src/verifier/reload.cpp", "    std::rename(next.c_str(), path.c_str());", "", VERIFIER + r"|Reload\."),
    ("src/verifier/reload.cpp", "    running = next;\n", "", VERIFIER),
    ("src/verifier/log.cpp", "return status == 503 ? log_priority::warning : log_priority::err;", "return log_priority::warning;", r"Log\."),
    ("src/verifier/log.cpp", "    if (status < 400) {\n        return log_priority::info;", "    if (status < 300) {\n        return log_priority::info;", r"Log\."),
    ("src/verifier/log.cpp", "return st.st_dev == device && st.st_ino == inode;", "return st.st_dev == device;", r"Log\."),
    ("src/verifier/log.cpp", "    if (!r.token.empty()) {\n        line.append(\" token=\").append(r.token);", "    if (r.token.empty()) {\n        line.append(\" token=\").append(r.token);", r"Log\.|VerifierBehindAProxy"),
    ("src/verifier/metrics.cpp", "if (n == 0 && STATUSES[i] == 0) {", "if (n == 0) {", r"Metrics"),
    ("src/verifier/metrics.cpp", "    reload_taken_ = taken;\n", "", r"Metrics|VerifierSignals"),
    ("src/verifier/metrics.cpp", "static_cast<double>(load_.waiting.load()));", "static_cast<double>(load_.busy.load()));", r"Metrics"),
    ("src/verifier/http_server.cpp", "        load.waiting--;\n", "", HTTP + r"|VerifierAlerts"),
    ("src/verifier/http_server.cpp", "    owner_.load.connections--;\n", "", HTTP),
    ("src/verifier/http_server.cpp", "return !log_probes && status == 200 && (path == \"/healthz\" || path == \"/readyz\" || path == \"/metrics\");", "return !log_probes && (path == \"/healthz\" || path == \"/readyz\" || path == \"/metrics\");", HTTP + r"|VerifierE2e"),
    ("src/verifier/http_server.cpp", "return !id.empty() && id.size() <= 128 && std::all_of(", "return !id.empty() && std::all_of(", HTTP),
    ("src/verifier/http_server.cpp", "request_id_ = owner_.trusted(client_) && id != parser_->get().end()", "request_id_ = id != parser_->get().end()", HTTP),
    ("src/verifier/http_server.cpp", "    waiting_at = list.insert(list.end(), this);\n    waiting = true;\n    http::async_write(", "    http::async_write(", HTTP),
    ("src/verifier/http_server.cpp", "if (address.is_v6() && address.to_v6().is_v4_mapped()) {", "if (false) {", HTTP + r"|Options\."),
    ("src/verifier/http_server.cpp", "if (entry.find_first_not_of(\"0123456789abcdefABCDEF.:\") != std::string::npos) {", "if (entry.find_first_not_of(\"0123456789abcdefABCDEF.:%\") != std::string::npos) {", HTTP),
    ("src/verifier/options.cpp", "if (c.settings.token_unit_challenges_per_minute > c.settings.unit_challenges_per_minute) {", "if (c.settings.token_unit_challenges_per_minute > c.settings.unit_challenges_per_minute + 1) {", VERIFIER),
    ("src/verifier/options.cpp", "    {\"log-probes\",\n", "    {\"log-probes-not\",\n", VERIFIER),
    ("src/verifier/request_body.cpp", "const json parsed = body.find('\\0') == std::string::npos", "const json parsed = true", r"RequestBody"),
    ("src/verifier/census.cpp", "            if (failing) {\n                log_event(log_priority::notice, \"census: the store answers again\");\n                failing = false;\n            }\n", "", r"Census|VerifierE2e"),
    ("src/store/postgres_engine.cpp", "found = found || (std::string(o->keyword) == \"password\"", "found = found || (std::string(o->keyword) == \"passfile\"", r"PostgresEngine"),
    ("src/store/postgres_engine.cpp", "    if (timeline < reached) {", "    if (timeline + 1 < reached) {", r"PostgresEngine"),
    ("src/store/postgres_engine.cpp", "    reached = timeline;\n", "", r"PostgresEngine"),
    ("src/store/schema.cpp", "if (version && *version > 0 && !upgrade && oldest > 0 && *version >= oldest) {", "if (version && *version > 0 && !upgrade && oldest > 0 && *version + 1 >= oldest) {", r"StoreTest\..*(Schema|Migrat|Older|Newer)|Schema|AdminMigrate|RollingUpgrade"),
    ("src/store/schema.cpp", "    if (version && *version > STORE_SCHEMA_VERSION) {\n        refuse_newer(*version);", "    if (version && *version > STORE_SCHEMA_VERSION + 1) {\n        refuse_newer(*version);", r"StoreTest\..*(Schema|Migrat|Older|Newer|OwnFleetsStore)|Schema|AdminMigrate|RollingUpgrade"),
    ("src/admin/operator.cpp", "if (!claimed || *claimed == kernel) {", "if (!claimed) {", r"Operator|AdminAudit"),
    ("src/admin/operator.cpp", "if (!claimed && who.sudo_user && plain_name(*who.sudo_user)) {", "if (!claimed && who.sudo_user) {", r"Operator|AdminAudit"),
    ("src/store/callers.cpp", "\"          AND substr(token_name, length(token_name) - length($3) - 8) = ' (login ' || $3 || ')')\"", "\"          AND substr(token_name, length(token_name) - length($3) - 7) = ' (login ' || $3 || ')')\"", r"StoreTest\..*Audit|AdminAudit"),
    ("src/custody/pkcs11.cpp", "    if (rv == CKR_GENERAL_ERROR) {\n        out +=", "    if (rv == CKR_OK) {\n        out +=", CUSTODY),
    ("src/verifier/config_check.cpp", "    if (!out.empty()) {\n        return out;\n    }", "", r"ConfigCheck|VerifierSignals"),
]


def sh(words, **kw):
    return subprocess.run(words, cwd=ROOT, capture_output=True, text=True, **kw)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="")
    parser.add_argument("--jobs", default="2")
    parser.add_argument("--from", dest="first", type=int, default=0, help="start at fault N (0: the first)")
    args = parser.parse_args()
    # A stop by signal still puts the source back (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("mutants.py: stopped"))
    chosen = [m for m in MUTANTS[args.first:] if args.only in m[0] + m[1] + m[3]]
    # A test that fails without any fault would count every fault as
    # caught: the chosen tests must pass on the sources as they are.
    covering = "|".join(sorted({m[3] for m in chosen}))
    if sh(["cmake", "--build", str(BUILD)]).returncode != 0 or sh(
            ["ctest", "--test-dir", str(BUILD), "-R", covering, "-j", args.jobs, "--timeout", "120"]).returncode != 0:
        sys.exit("mutants.py: the build or its tests fail without any fault; fix that first")
    killed, survived, stale = [], [], []
    for n, (path, text, replacement, tests) in enumerate(chosen, 1):
        source = ROOT / path
        original = source.read_text()
        if original.count(text) != 1:
            stale.append((path, text))
            print(f"[{n}/{len(chosen)}] {path}: no longer matches once: {text[:60]!r}", flush=True)
            continue
        started = time.monotonic()
        try:
            source.write_text(original.replace(text, replacement))
            built = sh(["cmake", "--build", str(BUILD)])
            if built.returncode != 0:
                verdict = "killed (does not build)"
                killed.append(path)
            else:
                tested = sh(["ctest", "--test-dir", str(BUILD), "-R", tests, "-j", args.jobs, "--timeout", "120",
                             "--stop-on-failure"])
                if tested.returncode != 0:
                    verdict = "killed"
                    killed.append(path)
                else:
                    verdict = "SURVIVED"
                    survived.append((path, text, replacement))
        finally:
            source.write_text(original)
        print(f"[{n}/{len(chosen)}] {verdict} in {time.monotonic() - started:.0f} s: {path}: "
              f"{text.strip()[:70]!r} -> {replacement.strip()[:50]!r}", flush=True)
    sh(["cmake", "--build", str(BUILD)])
    print(f"{len(killed)} of {len(killed) + len(survived)} faults made a test fail"
          f" ({100 * len(killed) / max(1, len(killed) + len(survived)):.1f} %); {len(stale)} no longer match")
    for path, text, replacement in survived:
        print(f"survived: {path}: {text.strip()!r} -> {replacement.strip()!r}")
    sys.exit(1 if survived or stale else 0)


if __name__ == "__main__":
    main()
