// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/sql.h"

// Helpers that let callers ignore which engine is connected: one turns the text both engines
// return back into whole numbers, the other picks the SQL text to run.
int64_t as_int(const sql_value& v)
{
    if (!v) {
        store_failure(store_fault::failed, "the store holds NULL where a number belongs");
    }
    try {
        size_t used = 0;
        const int64_t n = std::stoll(*v, &used);
        // stoll stops quietly at the first character that does not fit: "12x" gives 12 with `used`
        // 2 of 3, and is refused.
        if (used == v->size()) {
            return n;
        }
    } catch (const std::exception&) {
    }
    store_failure(store_fault::failed, "the store holds \"" + *v + "\" where a number belongs");
}

const char* for_engine(const sql_connection& db, const per_engine& statement)
{
    return db.engine() == sql_engine::postgresql ? statement.postgresql : statement.sqlite;
}
