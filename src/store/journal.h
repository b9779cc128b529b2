// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store's changes file: what an operator or the service changed that a
// store restored from an older copy would otherwise forget. Restored as it
// is, such a copy would hand out again the unit numbers given since, let a
// unit's replaced file answer again, let in a token revoked since and open
// a unit locked since. Each such change is appended here, one JSON line
// each, and flushed to the file's disk before the change commits; the
// fence replays the lines the copy lacks (store/backup.h).
//
// Each change's transaction takes the next number of the store's own
// count of changes and writes it on its lines: a store, and so any copy
// of it, holds exactly the changes numbered up to its count, so that a
// fence replays the lines numbered above the copy's and no others. The
// file is kept apart from the store (another file, at best another
// disk), appended to by every process that changes the store. A line
// whose change then failed to commit may stand in it (and its number be
// taken again by the next change): replayed, it does what the operator
// asked or closes what was open, never more. Lines written before the
// count existed carry no number (0).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/sql.h"
#include "store/types.h"

// A change that the changes file would not take (full, unwritable,
// held too long): the change is not made. A store_error of its own kind,
// so that a batch of checks can tell the one that failed so from the rest.
struct changes_file_error : store_error {};

enum class journal_change {
    reserved,       // unit numbers below `unit_number` handed out
    unit,           // `serial` is derived unit `unit_number` of `records`, anew
    imported,       // `serial` is imported unit `unit_number`
    locked,         // unit `unit_number` locked after wrong answers
    unlocked,       // `serial` unlocked by an operator
    token_added,    // `token`
    token_revoked,  // `token.name`
    token_expires,  // `token.name` ends at `token.expires_at_ms` (none: never)
    retired,        // `serial` taken out of service at `at_ms` for `reason`
    returned,       // `serial` brought back into service
    // `serial`'s renewal: file unit `unit_number` of `records` laid out from
    // `index_base`, pending; cancelled; become current.
    renewal,
    renewal_cancelled,
    renewed,
    generation,  // the fleet key `reason` (its key id) made generation `generation`, the current one
    generation_retired,      // `generation` used no more
    generation_compromised,  // `generation`'s records refused from `from_ms` on
    limits,                  // verifier `serial` issues at most `per_minute` challenges a unit a minute
    // A fence moved every unit on by `records`, counting with `per_minute`:
    // what a restore of an older copy must move them by again.
    fenced,
};

struct journal_entry {
    int64_t at_ms = 0;
    journal_change change = journal_change::reserved;
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
    token_row token;
    std::string reason;
    uint64_t index_base = 0;
    uint32_t generation = 0;  // renewed, unit: the new file's; generation: the one added
    int64_t from_ms = 0;
    uint64_t per_minute = 0;
    uint64_t seq = 0;  // the change's number in the store's count; 0: written before there was one
    // The change's line in the audit trail, if it had one: a fence that
    // replays the change writes it again.
    std::optional<audit_entry> audit = std::nullopt;
};

namespace journal {

// The line of an entry, without its line end, and back: nullopt for a
// line that is no entry.
std::string line(const journal_entry& e);
std::optional<journal_entry> parse(const std::string& line);

// Appends the entries in one write to the file at `path` (made, mode
// 0600, when missing, and then its folder flushed as well) and flushes it
// to disk: store_failure(failed) when it cannot, so that the change it
// records is not made either.
void append(const std::string& path, const std::vector<journal_entry>& entries);

// Every entry of the file, in order (with `keep`, those it keeps: a file
// is read a line at a time, and only what is kept is held). A last line
// without its line end (a write cut short) is skipped; input_error for a
// missing or unreadable file or for another line that is no entry, naming
// its line.
std::vector<journal_entry> read(const std::string& path,
                                const std::function<bool(const journal_entry&)>& keep = nullptr);

// Drops every line numbered up to `through` (held by every copy that may
// still be restored), and the unnumbered ones, by writing the rest to a
// new file that takes the old one's place; appends wait for it. How many
// lines went and stayed. store_failure when it cannot; the file is then
// as it was.
struct compacted {
    int64_t dropped = 0;
    int64_t kept = 0;
};
compacted compact(const std::string& path, uint64_t through);

// How long an append or a compaction waits for another's hold on the
// file before it fails.
inline constexpr int FILE_WAIT_MS = 5000;

}  // namespace journal
