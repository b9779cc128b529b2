// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/sqlite_engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "files/files.h"

namespace {

// Why a store's file cannot be written, when permissions are why: the file,
// or its folder, where SQLite makes the -wal and -shm files beside it.
// "" when this user may write both.
std::string not_writable(const std::string& path)
{
    for (const std::string& p : {path, path.find('/') == std::string::npos ? std::string(".")
                                                                            : path.substr(0, path.rfind('/') + 1)}) {
        if (::access(p.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            return "; " + cannot_use(p, errno, true);
        }
    }
    return "";
}

class sqlite_connection final : public sql_connection {
public:
    sqlite_connection(sqlite3* db, std::string path, std::chrono::milliseconds busy_timeout)
        : db_(db), path_(std::move(path)), busy_timeout_(busy_timeout)
    {
    }

    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override
    {
        deadline_ = deadline;
        if (!deadline) {
            sqlite3_busy_timeout(db_, static_cast<int>(std::min<int64_t>(busy_timeout_.count(), INT32_MAX)));
        }
    }
    ~sqlite_connection() override
    {
        for (auto& [sql, st] : statements_) {
            sqlite3_finalize(st.stmt);
        }
        sqlite3_close_v2(db_);
    }

    sql_engine engine() const override { return sql_engine::sqlite; }
    void begin() override { exec("BEGIN IMMEDIATE", {}); }
    void commit() override { exec("COMMIT", {}); }
    void rollback() noexcept override
    {
        // Autocommit is off only inside a transaction, so nothing is sent when BEGIN itself failed
        // or SQLite has already rolled back. sqlite3_exec is called directly because exec may
        // throw.
        if (sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

    sql_result exec(const std::string& sql, const std::vector<sql_param>& params) override
    {
        within_deadline();
        const statement& st = prepared(sql);
        sqlite3_stmt* stmt = st.stmt;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (st.slot_of.size() > params.size()) {
            store_failure(store_fault::failed, "a statement has more parameters than values");
        }
        for (size_t i = 0; i < params.size(); i++) {
            const int at = i < st.slot_of.size() ? st.slot_of[i] : 0;
            if (at == 0) {
                continue;  // a parameter the statement does not use
            }
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, at, *n);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(stmt, at);
            }
            if (rc != SQLITE_OK) {
                fail(rc);
            }
        }
        sql_result result;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) {
                break;
            }
            if (rc != SQLITE_ROW) {
                sqlite3_reset(stmt);
                fail(rc);
            }
            sql_row row;
            for (int c = 0; c < sqlite3_column_count(stmt); c++) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
            result.rows.push_back(std::move(row));
        }
        result.affected = sqlite3_changes64(db_);
        sqlite3_reset(stmt);
        return result;
    }

private:
    sqlite3* db_;
    std::string path_;
    std::chrono::milliseconds busy_timeout_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    // Statements are prepared once per connection and kept, with where
    // each of $1, $2, ... sits among the statement's parameters (SQLite
    // counts them in the order they first appear).
    struct statement {
        sqlite3_stmt* stmt = nullptr;
        std::vector<int> slot_of;  // slot_of[k - 1]: the slot of $k, 0 if unused
    };
    // Keyed by the whole SQL text and never emptied, so values belong in parameters, not in the
    // text. A map's entries stay in place, which keeps the references from prepared() good as
    // others are added.
    std::map<std::string, statement> statements_;

    const statement& prepared(const std::string& sql)
    {
        const auto found = statements_.find(sql);
        if (found != statements_.end()) {
            return found->second;
        }
        statement st;
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &st.stmt, nullptr);
        if (rc != SQLITE_OK) {
            fail(rc);
        }
        for (int slot = 1; slot <= sqlite3_bind_parameter_count(st.stmt); slot++) {
            const char* name = sqlite3_bind_parameter_name(st.stmt, slot);
            // A nameless ? has a null name and $abc parses as 0; both end up below 1 and are
            // refused.
            const long k = name != nullptr && name[0] == '$' ? std::strtol(name + 1, nullptr, 10) : 0;
            if (k < 1) {
                sqlite3_finalize(st.stmt);
                store_failure(store_fault::failed, "a statement parameter is not $1, $2, ...");
            }
            // Grows only, and new places hold 0: a statement that uses just $3 gives {0, 0, 1}.
            st.slot_of.resize(std::max(st.slot_of.size(), static_cast<size_t>(k)));
            st.slot_of[static_cast<size_t>(k - 1)] = slot;
        }
        // Stored only once every parameter has passed, so a refused statement never enters the
        // cache.
        return statements_.emplace(sql, std::move(st)).first->second;
    }

    // SQLite's one wait is for another process's write: each statement
    // waits no longer than its request has left, and once that is spent
    // none is run (a transaction tried again after another won waits the
    // rest, not the bound again).
    void within_deadline()
    {
        if (!deadline_) {
            return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            store_failure(store_fault::unavailable, path_ + ": the request's time for the store (--store-timeout, its "
                                                            "wait for a worker included) is up");
        }
        sqlite3_busy_timeout(db_, static_cast<int>(std::min(left, busy_timeout_).count()));
    }

    [[noreturn]] void fail(int rc)
    {
        const int primary = rc & 0xFF;
        std::string message = path_ + ": " + sqlite3_errmsg(db_);
        if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM) {
            message += not_writable(path_);
        }
        switch (primary) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            store_failure(store_fault::busy, message);
        case SQLITE_CONSTRAINT:
            store_failure(store_fault::constraint, message);
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            store_failure(store_fault::unavailable, message);
        default:
            store_failure(store_fault::failed, message);
        }
    }
};

}  // namespace

std::unique_ptr<sql_connection> open_sqlite(const std::string& path, bool create, const char* ours,
                                            std::chrono::milliseconds busy_timeout)
{
    // Made here rather than by SQLite, so that it is the owner's alone
    // whatever the umask: the WAL and shared-memory files take its mode.
    bool made = false;
    if (create) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            made = true;
            ::close(fd);
        }
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        const bool exists = ::access(path.c_str(), F_OK) == 0;
        store_failure(store_fault::unavailable,
                      path + ": " + why +
                          (exists ? not_writable(path) : create ? "" : " (a store is made by provision or import)"));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(std::min<int64_t>(busy_timeout.count(), INT32_MAX)));
    auto connection = std::make_unique<sqlite_connection>(db, path, busy_timeout);
    // Reading first: a file that is not a database fails here, and one of
    // another program's is left before the journal mode changes it.
    if (!made && ours != nullptr &&
        connection->exec("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {std::string(ours)})
            .rows.empty()) {
        input_error(path + ": the file holds no keyresp store (a store is made by provision or import)");
    }
    // WAL lets readers go on while one process writes; FULL puts every
    // commit on the disk before it returns.
    const sql_result mode = connection->exec("PRAGMA journal_mode=WAL", {});
    if (mode.rows.empty() || mode.rows[0].empty() || mode.rows[0][0] != "wal") {
        store_failure(store_fault::unavailable, path + ": cannot switch to WAL mode");
    }
    connection->exec("PRAGMA synchronous=FULL", {});
    return connection;
}

void backup_sqlite(const std::string& from, const std::string& to, std::chrono::milliseconds busy_timeout)
{
    // An existing file is never overwritten, and the unlink after a failure can only remove the
    // file made here.
    const int fd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        input_error(to + ": cannot make the file (" + (errno == EEXIST ? "it exists" : std::strerror(errno)) + ")");
    }
    ::close(fd);
    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    std::string failure;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_open_v2(to.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failure = source != nullptr && sqlite3_errcode(source) != SQLITE_OK ? from + ": " + sqlite3_errmsg(source)
                                                                             : to + ": cannot open it";
    } else {
        sqlite3_busy_timeout(source, static_cast<int>(std::min<int64_t>(busy_timeout.count(), INT32_MAX)));
        // One step copies every page under one read transaction: a snapshot
        // of one moment, while writers go on (WAL).
        sqlite3_backup* b = sqlite3_backup_init(copy, "main", source, "main");
        // When the backup cannot start, `b` is null and the reason lies in the copy's handle. With
        // -1 the step takes all remaining pages, so success is SQLITE_DONE, not SQLITE_OK.
        const int rc = b != nullptr ? sqlite3_backup_step(b, -1) : sqlite3_errcode(copy);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) {
            failure = from + ": " + sqlite3_errstr(rc);
        } else if (sqlite3_errcode(copy) != SQLITE_OK) {
            failure = to + ": " + sqlite3_errmsg(copy);
        }
    }
    sqlite3_close_v2(source);
    sqlite3_close_v2(copy);
    if (!failure.empty()) {
        ::unlink(to.c_str());
        store_failure(store_fault::unavailable, failure);
    }
}

