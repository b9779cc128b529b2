// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/store_contents.h"

#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"

std::string store_contents(const std::string& url)
{
    // rfind from position 0 can match only at the start, so this is a prefix test. The 7 below is
    // the length of "sqlite:": sqlite:/tmp/a.db opens /tmp/a.db.
    const bool sqlite = url.rfind("sqlite:", 0) == 0;
    auto db = sqlite ? open_sqlite(url.substr(7), false) : open_postgres(url);
    std::string all;
    // SQL promises no row order by itself; the sorting lets equal contents give equal texts.
    for (const char* query :
         {"SELECT * FROM fleet", "SELECT * FROM units ORDER BY serial", "SELECT * FROM challenges ORDER BY id",
          "SELECT * FROM spent_records ORDER BY unit_number, record_index",
          "SELECT * FROM imported_records ORDER BY record_id", "SELECT * FROM keyresp_schema",
          "SELECT * FROM tokens ORDER BY id", "SELECT * FROM audit ORDER BY at, action, subject"}) {
        all += std::string(query) + "\n";
        for (const auto& row : db->exec(query).rows) {
            for (const auto& v : row) {
                // Each value ends in a bar: a row of 5, null and an empty text becomes "5|NULL||".
                all += v.value_or("NULL") + "|";
            }
            all += "\n";
        }
    }
    return all;
}
