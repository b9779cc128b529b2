// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/postgres_engine.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The server's message without libpq's trailing line end.
std::string trimmed(const char* message)
{
    std::string s = message != nullptr ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

void ignore_notice(void*, const char*) {}

// The highest timeline this process has reached on each cluster (by its
// system identifier): a server that takes writes on a lower one is a
// former leader leading again, and what was committed on the higher one
// is gone.
std::mutex timelines_mutex;
std::map<std::string, uint32_t> timelines_reached;

// Refuses a server whose timeline is lower than one this process reached
// on the same cluster: a verdict it gave there may have been lost, and
// records and challenges it spent could be given out again.
void refuse_a_timeline_gone_back(PGconn* conn)
{
    PGresult* r = PQexec(conn, "SELECT system_identifier::text, CASE WHEN pg_is_in_recovery() THEN '' ELSE "
                               "pg_walfile_name(pg_current_wal_lsn()) END FROM pg_control_system()");
    const bool read = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    const std::string system = read ? PQgetvalue(r, 0, 0) : "";
    const std::string wal_file = read ? PQgetvalue(r, 0, 1) : "";
    PQclear(r);
    if (!read || wal_file.size() < 8) {
        return;  // a standby: writes fail on their own
    }
    const auto timeline = static_cast<uint32_t>(std::strtoul(wal_file.substr(0, 8).c_str(), nullptr, 16));
    const std::lock_guard<std::mutex> lock(timelines_mutex);
    uint32_t& reached = timelines_reached[system];
    if (timeline < reached) {
        const std::string was = std::to_string(reached);
        PQfinish(conn);
        store_failure(store_fault::unavailable,
                      "the PostgreSQL store went back from timeline " + was + " to " + std::to_string(timeline) +
                          ": a former leader leads again and what was committed on timeline " + was +
                          " is gone; fence the store, then restart this program (docs/operating.md)");
    }
    reached = timeline;
}

// Parameters as libpq takes them: text, or a null pointer for NULL.
class parameters {
public:
    explicit parameters(const std::vector<sql_param>& params) : texts_(params.size()), values_(params.size(), nullptr)
    {
        for (size_t i = 0; i < params.size(); i++) {
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                texts_[i] = std::to_string(*n);
                values_[i] = texts_[i].c_str();
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                values_[i] = s->c_str();
            }
        }
    }
    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
};

class postgres_connection final : public sql_connection {
public:
    postgres_connection(PGconn* conn, std::chrono::milliseconds timeout) : conn_(conn), timeout_(timeout) {}
    ~postgres_connection() override { PQfinish(conn_); }

    sql_engine engine() const override { return sql_engine::postgresql; }
    // BEGIN goes out with the transaction's first statements, and the
    // writes left for the commit with COMMIT, each in one round trip
    // (libpq's pipeline mode).
    void begin() override
    {
        begin_pending_ = true;
        at_commit_.clear();
    }
    void commit() override
    {
        if (begin_pending_ && at_commit_.empty()) {
            begin_pending_ = false;  // nothing was sent: nothing to commit
            return;
        }
        std::vector<sql_statement> last = std::move(at_commit_);
        at_commit_.clear();
        last.push_back({"COMMIT", {}});
        exec_all(last);
    }
    void rollback() noexcept override
    {
        begin_pending_ = false;
        at_commit_.clear();
        if (!broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            try {
                exec("ROLLBACK", {});
            } catch (const store_error&) {
                // The connection is marked broken or the server has ended
                // the transaction itself: nothing is left to undo.
            }
        }
    }

    sql_result exec(const std::string& sql, const std::vector<sql_param>& params) override
    {
        if (begin_pending_) {
            return exec_all({{sql, params}}).at(0);
        }
        usable();
        const parameters p(params);
        const std::string* name = params.empty() ? nullptr : prepared(sql);
        PGresult* res = nullptr;
        if (params.empty()) {
            res = sent_and_waited(PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        } else {
            res = sent_and_waited(PQsendQueryPrepared(conn_, name->c_str(), p.count(), p.values(), nullptr, nullptr, 0));
        }
        return taken(res);
    }

    std::vector<sql_result> exec_all(const std::vector<sql_statement>& statements) override
    {
        usable();
        std::vector<sql_statement> sent;
        if (begin_pending_) {
            begin_pending_ = false;
            sent.push_back({"BEGIN", {}});
        }
        sent.insert(sent.end(), statements.begin(), statements.end());
        std::vector<sql_result> results = pipeline(sent);
        if (sent.size() != statements.size()) {
            results.erase(results.begin());
        }
        return results;
    }

    void exec_at_commit(const sql_statement& statement) override { at_commit_.push_back(statement); }


private:
    PGconn* conn_;
    const std::chrono::milliseconds timeout_;
    // When a statement sent now must have answered. A request's end is not
    // taken here (set_deadline): a request past it would give up a
    // connection that works, and with it the pool, and every request after
    // would connect again, the hosts of a URL in turn, a hung one first.
    std::chrono::steady_clock::time_point bound() const { return std::chrono::steady_clock::now() + timeout_; }
    bool begin_pending_ = false;
    std::vector<sql_statement> at_commit_;
    // Set when a wait ran out: what the server does with what was sent is
    // unknown, so the connection is used no more.
    bool broken_ = false;

    void usable() const
    {
        if (broken_) {
            store_failure(store_fault::unavailable, "PostgreSQL: the connection was given up after a timeout");
        }
    }

    // A statement's result as rows of text, or its failure thrown; `res`
    // is cleared either way.
    sql_result taken(PGresult* res)
    {
        const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            const std::string message =
                "PostgreSQL: " + trimmed(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
            const std::string code = state != nullptr ? state : "";
            PQclear(res);
            fail(code, message);
        }
        sql_result result;
        const int rows = PQntuples(res);
        const int columns = PQnfields(res);
        result.rows.reserve(static_cast<size_t>(rows));
        for (int r = 0; r < rows; r++) {
            sql_row row;
            for (int c = 0; c < columns; c++) {
                if (PQgetisnull(res, r, c) != 0) {
                    row.emplace_back(std::nullopt);
                } else {
                    row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
                }
            }
            result.rows.push_back(std::move(row));
        }
        const char* affected = PQcmdTuples(res);
        result.affected = affected != nullptr && *affected != '\0' ? std::stoll(affected) : 0;
        PQclear(res);
        return result;
    }

    // Waits until libpq holds the next result whole, or the deadline
    // passes. The wait is the client's own: a server that hangs (stopped,
    // or behind a network path that went dead) still answers TCP, so
    // neither statement_timeout nor keepalives would end it.
    void wait_for_result(std::chrono::steady_clock::time_point deadline)
    {
        while (PQisBusy(conn_) != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{PQsocket(conn_), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                broken_ = true;
                store_failure(store_fault::unavailable, "PostgreSQL: no answer within " +
                                                            std::to_string(timeout_.count()) + " ms");
            }
            if (PQconsumeInput(conn_) == 0) {
                return;  // the connection failed: PQgetResult says how
            }
        }
    }

    PGresult* next_result(std::chrono::steady_clock::time_point deadline)
    {
        wait_for_result(deadline);
        return PQgetResult(conn_);
    }

    // The result of one query just sent (`sent` is what the send returned):
    // the first result, the rest read and dropped.
    PGresult* sent_and_waited(int sent)
    {
        if (sent != 1) {
            return nullptr;
        }
        const auto deadline = bound();
        PGresult* first = next_result(deadline);
        for (PGresult* more = first; more != nullptr;) {
            more = next_result(deadline);
            PQclear(more);
        }
        return first;
    }

    // Statements in one pipeline: all sent, then one wait. Each one's
    // result; the first failure is thrown once the pipeline has ended (the
    // statements after it are skipped by the server).
    std::vector<sql_result> pipeline(const std::vector<sql_statement>& statements)
    {
        std::vector<const std::string*> names;
        for (const sql_statement& st : statements) {
            names.push_back(st.params.empty() ? nullptr : prepared(st.sql));
        }
        if (PQenterPipelineMode(conn_) != 1) {
            fail("", "PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        }
        bool sent = true;
        for (size_t i = 0; i < statements.size() && sent; i++) {
            const parameters p(statements[i].params);
            sent = names[i] == nullptr ? PQsendQueryParams(conn_, statements[i].sql.c_str(), 0, nullptr, nullptr,
                                                           nullptr, nullptr, 0) == 1
                                       : PQsendQueryPrepared(conn_, names[i]->c_str(), p.count(), p.values(),
                                                             nullptr, nullptr, 0) == 1;
        }
        sent = sent && PQpipelineSync(conn_) == 1;
        std::vector<PGresult*> results;  // each query's first result
        PGresult* failure = nullptr;
        // Each query's results are followed by a null; the sync ends it all.
        // A lost connection gives nulls only: a bound keeps this from
        // spinning.
        const auto deadline = bound();
        bool first_of_query = true;
        for (int nulls = 0; sent && nulls < 2 * static_cast<int>(statements.size()) + 2;) {
            PGresult* r = nullptr;
            try {
                r = next_result(deadline);
            } catch (const store_error&) {
                for (PGresult* each : results) {
                    PQclear(each);
                }
                throw;
            }
            if (r == nullptr) {
                nulls++;
                first_of_query = true;
                continue;
            }
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                break;
            }
            if (!first_of_query) {
                PQclear(r);
                continue;
            }
            first_of_query = false;
            results.push_back(r);
            if (failure == nullptr && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                failure = r;
            }
        }
        if (PQexitPipelineMode(conn_) != 1) {
            broken_ = true;  // results left unread: what the connection holds is unknown
        }
        if (failure == nullptr && results.size() != statements.size()) {
            failure = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
            results.push_back(failure);
        }
        std::vector<sql_result> out;
        for (PGresult* r : results) {
            if (failure == nullptr) {
                out.push_back(taken(r));
            } else if (r != failure) {
                PQclear(r);
            }
        }
        if (failure != nullptr) {
            taken(failure);  // throws
        }
        return out;
    }

    // Statements with parameters are parsed and planned once a connection,
    // as the store runs the same few over and over.
    std::map<std::string, std::string> statements_;

    const std::string* prepared(const std::string& sql)
    {
        if (const auto it = statements_.find(sql); it != statements_.end()) {
            return &it->second;
        }
        char name[32];
        std::snprintf(name, sizeof name, "keyresp_%zu", statements_.size());
        PGresult* res = sent_and_waited(PQsendPrepare(conn_, name, sql.c_str(), 0, nullptr));
        if (res == nullptr || PQresultStatus(res) != PGRES_COMMAND_OK) {
            // Why it cannot be prepared, told now: within a transaction, the
            // failed Parse has aborted it, and any statement sent after
            // would only say so.
            taken(res);
        }
        PQclear(res);
        return &statements_.emplace(sql, name).first->second;
    }

    [[noreturn]] void fail(const std::string& code, const std::string& message)
    {
        // A lost connection has no SQLSTATE from the server; class 08 is a
        // connection failure, 57P0x the server shutting down.
        if (PQstatus(conn_) != CONNECTION_OK || code.empty() || code.rfind("08", 0) == 0 ||
            code.rfind("57P", 0) == 0) {
            store_failure(store_fault::unavailable, message);
        }
        if (code == "40001" || code == "40P01") {
            store_failure(store_fault::busy, message);
        }
        if (code.rfind("23", 0) == 0) {
            store_failure(store_fault::constraint, message);
        }
        store_failure(store_fault::failed, message);
    }
};

}  // namespace

bool holds_password(const std::string& url)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    PQfreemem(error);
    bool found = false;
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; o++) {
        found = found || (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0');
    }
    PQconninfoFree(options);
    return found;
}

std::unique_ptr<sql_connection> open_postgres(const std::string& url, std::chrono::milliseconds timeout)
{
    // A password in the URL is seen by whoever sees the command line, the
    // configuration or a log that quotes it; libpq reads it from a file
    // that only its user may read instead.
    if (holds_password(url)) {
        input_error("the PostgreSQL store's URL holds a password, which process lists and the configuration "
                    "show to others: take it out of the URL and put it in a password file that only this "
                    "user may read (PGPASSFILE, mode 0600), or pass that file to the service with systemd's "
                    "LoadCredential= (docs/operating.md)");
    }
    // Bounds on every wait, set before the URL so that a URL may set its
    // own: libpq's connect timeout (whole seconds, at least 2), the
    // server's statement and lock timeouts, and TCP's for a path that went
    // dead while data was in flight. Each prepared statement is planned
    // once: the store's are key lookups written for one plan, and the
    // server would otherwise plan those over arrays again at every call.
    const auto seconds = std::to_string(std::max<int64_t>(2, (timeout.count() + 999) / 1000));
    const auto ms = std::to_string(timeout.count());
    const std::string options = "-c plan_cache_mode=force_generic_plan -c statement_timeout=" + ms +
                                " -c lock_timeout=" + ms +
                                " -c idle_in_transaction_session_timeout=" + std::to_string(2 * timeout.count());
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "options", "dbname", nullptr};
    const char* values[] = {seconds.c_str(), ms.c_str(), "1", seconds.c_str(), "1", "3", options.c_str(),
                            url.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        // The message names host and reason; the URL is not repeated, as
        // it may carry a password.
        const std::string why = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "out of memory";
        PQfinish(conn);
        store_failure(store_fault::unavailable, "the PostgreSQL store does not answer: " + why);
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    refuse_a_timeline_gone_back(conn);
    return std::make_unique<postgres_connection>(conn, timeout);
}
