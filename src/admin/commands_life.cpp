// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands for a unit's life after its provisioning: renewing its
// records, taking it out of service. Every change is written with its
// audit line in one transaction, naming the operator's login.
#include "admin/commands.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/error.h"
#include "admin/progress.h"
#include "codec/formats.h"
#include "custody/fleet_source.h"
#include "files/files.h"
#include "store/store.h"

namespace {

// Counted in bytes, as std::string::size does, so a letter outside ASCII uses up more than one in
// UTF-8.
constexpr size_t MAX_REASON = 200;

// Why, in the operator's words: it stands in audit lines and the unit's
// record, so that it is one line of printable text.
void check_reason(const std::string& reason)
{
    if (reason.empty() || reason.size() > MAX_REASON) {
        input_error("a reason is 1 to " + std::to_string(MAX_REASON) + " characters");
    }
    for (const char ch : reason) {
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
        // accented text would be refused. Tabs and line ends are refused, which keeps a reason
        // from breaking an audit line in two.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            input_error("a reason is one line of printable text");
        }
    }
}

}  // namespace

// Retires units or, with --undo, brings them back, through the same store call. The serials are
// all looked up first and then changed one by one, each with its own audit entry. A failure in the
// second pass leaves the units already printed as changed.
command_run declare_retire(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::vector<std::string> serials;
        std::string serial_list;
        std::string reason;
        bool undo = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    add_serials(c, o->serials);
    c.add_option("--serials", o->serial_list, "A file of serials, one a line (-: standard input)");
    // The pointer is kept so that --undo can exclude this option: CLI11 then refuses a command
    // line that has both.
    CLI::Option* reason =
        c.add_option("--reason", o->reason, "Why, in a line (returned, scrapped, stolen, ...): kept with the unit");
    c.add_flag("--undo", o->undo, "Bring retired units back into service")->excludes(reason);
    return [o] {
        // The parser does not require --reason, because --undo goes without it. A retirement that
        // lacks one is caught here, as an empty reason.
        if (!o->undo) {
            check_reason(o->reason);
        }
        const std::vector<std::string> serials = serials_given(o->serials, o->serial_list, o->undo ? "bring back" : "retire");
        const auto st = store::open(o->store_url, false, store_settings());
        // A serial mistyped in a list stops the list before any change.
        for (const std::string& serial : serials) {
            if (!st->unit(serial)) {
                input_error("unit " + serial + " is not in the store (no unit was changed)");
            }
        }
        // The missing reason is what tells retire to bring the unit back; there is no separate
        // flag for it.
        const std::optional<std::string> why = o->undo ? std::nullopt : std::optional(o->reason);
        for (const std::string& serial : serials) {
            // Made anew for each unit, so that each entry has its own time. Retiring A17 as stolen
            // gives the text \"A17: stolen\"; a return gives the serial alone.
            const audit_entry line{clock_ms(), operator_name(), o->undo ? "return" : "retire",
                                   o->undo ? serial : serial + ": " + o->reason};
            const bool changed = st->retire(serial, why, line);
            // A unit already in the state asked for is reported and is no error, so the same list
            // can be run again after an interruption.
            std::cout << "unit " << serial << (changed ? (o->undo ? " back in service" : " retired")
                                                        : (o->undo ? " was not retired" : " was retired already"))
                      << "\n";
        }
        return ADMIN_OK;
    };
}

namespace {

struct renew_options {
    std::string store_url;
    std::string fleet_key;
    std::vector<std::string> serials;
    std::string serial_list;
    uint32_t count = 0;
    std::string output;
    std::string folder;
    bool force = false;
    bool replace = false;
    bool cancel = false;
};

// Looks up each serial before it drops anything, so an unknown one stops the command with no
// renewal changed. A unit with nothing pending is reported and passed over.
int cancel_renewals(const renew_options& o, const std::vector<std::string>& serials)
{
    const auto st = store::open(o.store_url, false, store_settings());
    for (const std::string& serial : serials) {
        if (!st->unit(serial)) {
            input_error("unit " + serial + " is not in the store (no renewal was cancelled)");
        }
    }
    for (const std::string& serial : serials) {
        const bool dropped = st->cancel_renewal(serial, audit_entry{clock_ms(), operator_name(), "renew-cancel", serial});
        std::cout << "unit " << serial << (dropped ? ": renewal cancelled\n" : ": no renewal was pending\n");
    }
    return ADMIN_OK;
}

}  // namespace

// Writes new key files for units the store already has and registers them as pending renewals, or
// drops such renewals with --cancel. It shares the path checks and the undo step with
// provisioning.
command_run declare_renew(CLI::App& c)
{
    auto o = std::make_shared<renew_options>();
    add_store(c, o->store_url);
    // Declared here and not through add_fleet_key, which would make it required: --cancel is used
    // without a key. The command checks for it itself.
    c.add_option("--fleet-key", o->fleet_key,
                 "The fleet key file (made by fleet-key), or the pkcs11: URI of the token that holds its keys");
    add_serials(c, o->serials);
    c.add_option("--serials", o->serial_list, "A file of serials, one a line (-: standard input)");
    c.add_option("--count", o->count, "Number of records of each new file, 1,024 to 419,430");
    c.add_option("--folder", o->folder, "The folder to write each unit's new key-record file in, as SERIAL.bin");
    c.add_option("OUTPUT", o->output, "The new key-record file to write, for one unit");
    c.add_flag("--force", o->force, "Replace files that exist");
    c.add_flag("--replace", o->replace,
               "Renew units that have a renewal pending: the file written before then answers nothing");
    c.add_flag("--cancel", o->cancel, "Drop the units' pending renewals: their current files stay theirs");
    return [o] {
        const std::vector<std::string> serials = serials_given(o->serials, o->serial_list, "renew");
        // Cancelling is settled before the key is asked for and before paths are built, as it
        // needs neither. A count of 0 stands for one that was not given.
        if (o->cancel) {
            if (!o->output.empty() || !o->folder.empty() || !o->fleet_key.empty() || o->count != 0 || o->replace) {
                input_error("--cancel takes only --store and the serials");
            }
            return cancel_renewals(*o, serials);
        }
        if (o->fleet_key.empty()) {
            input_error("give --fleet-key: the new files are derived from it");
        }
        const std::vector<std::string> paths = key_file_paths(serials, o->output, o->folder, o->count, o->force);
        const fleet f = fleet_source(o->fleet_key).open();
        const auto st = store::open(o->store_url, false, store_settings());
        st->bind_fleet(f, false);
        progress shown("renew", "units", serials.size(), progress::on_terminal(false), std::cerr);
        for (size_t from = 0; from < serials.size(); from += UNITS_A_TRANSACTION) {
            const size_t to = std::min(serials.size(), from + UNITS_A_TRANSACTION);
            // A copy of this batch's serials, since plan_renewals takes a whole vector. Iterator
            // offsets are signed, hence the casts from size_t.
            const std::vector<std::string> batch(serials.begin() + static_cast<std::ptrdiff_t>(from),
                                                 serials.begin() + static_cast<std::ptrdiff_t>(to));
            // As provisioning: numbers first, then the files, then the
            // renewals. A crash in between leaves numbers that nobody uses.
            const std::vector<planned_renewal> plans = st->plan_renewals(batch, o->count, o->replace);
            // Declared outside the try so that the catch block can still read how many files were
            // finished.
            size_t written = 0;
            try {
                for (; written < plans.size(); written++) {
                    const planned_renewal& r = plans[written];
                    // Plan number written belongs to serial from + written, so the plans must come
                    // in the order of the batch or a unit's records would land in another unit's
                    // file. The number, record count and index base come from the plan, not from
                    // the options, so that the file matches what is registered below.
                    write_new_file(paths[from + written], f.key_file(r.unit_number, r.records, r.index_base),
                                   o->force);
                    shown.step();
                }
                // Comes after the batch's last file, so no renewal is registered for a file that
                // was not written. If it throws, the catch block removes the whole batch's files.
                st->register_renewals(plans, operator_name());
            } catch (...) {
                // The counter goes up only after a file is complete, so the one that failed is not
                // in it. Batches before from stay renewed.
                undo_batch(paths, from, written, serials, "renewed", shown);
                throw;
            }
            shown.clear();
            // These lines come after the registration, as undo_batch points to them when a later
            // batch fails. Here i counts within the batch, so the path needs from added: with from
            // 100, plan 2 goes with path 102.
            for (size_t i = 0; i < plans.size(); i++) {
                std::cout << "unit " << plans[i].serial << ": " << o->count << " records written to "
                          << paths[from + i] << ", pending until they answer\n";
            }
            std::cout.flush();
        }
        return ADMIN_OK;
    };
}
