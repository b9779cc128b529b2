// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands that look at the fleet's units: one unit, a list of those in
// a state (the ones to renew next, say), and unlocking one.
#include "admin/commands.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "admin/error.h"
#include "admin/progress.h"
#include "admin/report.h"
#include "store/store.h"

namespace {

// Units a listing reads in one statement: its memory and each statement's
// time stay bounded whatever the fleet's size.
constexpr int64_t LIST_PAGE = 10000;

// A filter given as yes or no; unset: either.
std::optional<bool> yes_or_no(const std::string& given)
{
    // Empty stands for an option that was not given: the yes_no check in declare_units lets no
    // other word than yes or no through.
    if (given.empty()) {
        return std::nullopt;
    }
    return given == "yes";
}

}  // namespace

// Only declares: the options are registered now, and the store is opened in the returned closure,
// which runs after the parse.
command_run declare_unit(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string serial;
        bool json = false;
    };
    // CLI11 keeps references to these fields and fills them during the parse, after this function
    // has returned. The closure's copy of the pointer keeps them alive until then; a local struct
    // would dangle.
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("SERIAL", o->serial, "The unit's serial")->required();
    c.add_flag("--json", o->json, "Print the unit as JSON");
    return [o] {
        check_serial(o->serial);
        const auto u = store::open(o->store_url, false, store_settings())->unit(o->serial);
        if (!u) {
            input_error("unit " + o->serial + " is not in the store");
        }
        print_unit(std::cout, *u, o->json);
        return ADMIN_OK;
    };
}

command_run declare_unlock(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string serial;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("SERIAL", o->serial, "The unit's serial")->required();
    return [o] {
        check_serial(o->serial);
        // The audit entry travels in the same call as the unlock, with the time, the operator, the
        // action and the serial. A false result is reported as an unknown unit, and nothing is
        // printed on stdout.
        if (!store::open(o->store_url, false, store_settings())
                 ->unlock(o->serial, audit_entry{clock_ms(), operator_name(), "unlock", o->serial})) {
            input_error("unit " + o->serial + " is not in the store");
        }
        std::cout << "unit " << o->serial << " unlocked\n";
        return ADMIN_OK;
    };
}

command_run declare_units(CLI::App& c)
{
    struct options {
        std::string store_url;
        // Optional, so that a given 0 is still a filter and differs from an option left out.
        std::optional<uint32_t> below;
        std::string renewal;
        std::string locked;
        std::string retired;
        std::optional<uint32_t> generation;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--records-left-below", o->below, "Only units with fewer records left in their current file");
    const auto yes_no = CLI::IsMember({"yes", "no"});
    c.add_option("--renewal", o->renewal, "Only units with (yes) or without (no) a renewal pending")->check(yes_no);
    c.add_option("--locked", o->locked, "Only locked (yes) or unlocked (no) units")->check(yes_no);
    c.add_option("--retired", o->retired, "Only retired (yes) or serving (no) units")->check(yes_no);
    c.add_option("--generation", o->generation,
                 "Only units whose current file or pending renewal is of this generation of the fleet key");
    c.add_flag("--json", o->json, "A JSON object a line for each unit, as unit --json prints it");
    return [o] {
        const std::optional<bool> renewal = yes_or_no(o->renewal);
        const std::optional<bool> locked = yes_or_no(o->locked);
        const std::optional<bool> retired = yes_or_no(o->retired);
        // An unset filter passes every unit, and the set ones must all hold. A unit on generation
        // 3 with a renewal pending to 4 is listed for --generation 3 and for --generation 4.
        const auto wanted = [&](const unit_status& u) {
            return (!o->below || u.records_left < *o->below) && (!renewal || u.pending.has_value() == *renewal) &&
                   (!locked || u.locked == *locked) && (!retired || u.retired_at_ms.has_value() == *retired) &&
                   (!o->generation || u.generation == *o->generation ||
                    (u.pending && u.pending->generation == *o->generation));
        };
        const auto st = store::open(o->store_url, false, store_settings());
        // The cursor: the serial of the last unit read, from which the next page continues.
        std::string after;
        // Progress goes to stderr, so that stdout holds nothing but the listing and can be piped.
        progress shown("listing", "units", 0, progress::on_terminal(o->json), std::cerr);
        for (;;) {
            const std::vector<unit_status> page = st->units_after(after, LIST_PAGE);
            shown.clear();
            for (const unit_status& u : page) {
                if (!wanted(u)) {
                    continue;
                }
                if (o->json) {
                    print_unit(std::cout, u, true);
                } else {
                    std::cout << u.serial << "\n";
                }
            }
            // Rows leave the buffer before the progress is drawn again; otherwise the two streams
            // could mix on a terminal.
            std::cout.flush();
            // Counts the units read, including those the filters dropped.
            shown.step(page.size());
            // A short page is the last. With 20000 units, two full pages are followed by an empty
            // one that ends the loop, so back() below never sees an empty page.
            if (page.size() < static_cast<size_t>(LIST_PAGE)) {
                return ADMIN_OK;
            }
            // Taken from the last unit read, printed or not: a page in which no unit matched must
            // still move the cursor, or it would be read again forever.
            after = page.back().serial;
        }
    };
}
