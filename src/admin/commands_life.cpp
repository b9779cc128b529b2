// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands for a unit's life after its provisioning: taking it out of
// service. Every change is written with its audit line in one
// transaction, naming the operator's login.
#include "admin/commands.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/error.h"
#include "store/store.h"

namespace {

constexpr size_t MAX_REASON = 200;

// Why, in the operator's words: it stands in audit lines and the unit's
// record, so that it is one line of printable text.
void check_reason(const std::string& reason)
{
    if (reason.empty() || reason.size() > MAX_REASON) {
        input_error("a reason is 1 to " + std::to_string(MAX_REASON) + " characters");
    }
    for (const char ch : reason) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            input_error("a reason is one line of printable text");
        }
    }
}

}  // namespace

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
    c.add_option("--serial", o->serials, "A unit's serial (again for more units)");
    c.add_option("--serials", o->serial_list, "A file of serials, one a line (-: standard input)");
    CLI::Option* reason =
        c.add_option("--reason", o->reason, "Why, in a line (returned, scrapped, stolen, ...): kept with the unit");
    c.add_flag("--undo", o->undo, "Bring retired units back into service")->excludes(reason);
    return [o] {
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
        const std::optional<std::string> why = o->undo ? std::nullopt : std::optional(o->reason);
        for (const std::string& serial : serials) {
            const audit_entry line{clock_ms(), operator_name(), o->undo ? "return" : "retire",
                                   o->undo ? serial : serial + ": " + o->reason};
            const bool changed = st->retire(serial, why, line);
            std::cout << "unit " << serial << (changed ? (o->undo ? " back in service" : " retired")
                                                        : (o->undo ? " was not retired" : " was retired already"))
                      << "\n";
        }
        return ADMIN_OK;
    };
}
