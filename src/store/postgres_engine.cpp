// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/postgres_engine.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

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

class postgres_connection final : public sql_connection {
public:
    postgres_connection(PGconn* conn, std::chrono::milliseconds timeout) : conn_(conn), timeout_(timeout) {}
    ~postgres_connection() override { PQfinish(conn_); }

    sql_engine engine() const override { return sql_engine::postgresql; }
    // BEGIN goes out with the transaction's first statement, in one round
    // trip (libpq's pipeline mode): a check waits for the server once less.
    void begin() override { begin_pending_ = true; }
    void commit() override
    {
        if (begin_pending_) {
            begin_pending_ = false;  // nothing was sent: nothing to commit
            return;
        }
        exec("COMMIT", {});
    }
    void rollback() noexcept override
    {
        begin_pending_ = false;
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
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); i++) {
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                texts[i] = std::to_string(*n);
                values[i] = texts[i].c_str();
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                values[i] = s->c_str();
            }
        }
        if (broken_) {
            store_failure(store_fault::unavailable, "PostgreSQL: the connection was given up after a timeout");
        }
        PGresult* res = nullptr;
        const std::string* name = params.empty() ? nullptr : prepared(sql);
        if (begin_pending_) {
            begin_pending_ = false;
            if (name != nullptr) {
                res = begin_and_exec(*name, values);
            } else {
                exec("BEGIN", {});
            }
        }
        if (res != nullptr) {
            // sent with BEGIN
        } else if (params.empty()) {
            res = sent_and_waited(PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        } else if (name != nullptr) {
            res = sent_and_waited(PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                                      values.data(), nullptr, nullptr, 0));
        } else {
            res = sent_and_waited(PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr));  // fails again, and tells why
        }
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

private:
    PGconn* conn_;
    const std::chrono::milliseconds timeout_;
    bool begin_pending_ = false;
    // Set when a wait ran out: what the server does with what was sent is
    // unknown, so the connection is used no more.
    bool broken_ = false;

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
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        PGresult* first = next_result(deadline);
        for (PGresult* more = first; more != nullptr;) {
            more = next_result(deadline);
            PQclear(more);
        }
        return first;
    }

    // BEGIN and a prepared statement in one pipeline. The statement's result,
    // or the first failure; nullptr when the pipeline cannot be used (the
    // caller then runs both on their own).
    PGresult* begin_and_exec(const std::string& name, const std::vector<const char*>& values)
    {
        if (PQenterPipelineMode(conn_) != 1) {
            exec("BEGIN", {});
            return nullptr;
        }
        const bool sent = PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                          PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                                              nullptr, nullptr, 0) == 1 &&
                          PQpipelineSync(conn_) == 1;
        PGresult* outcome = nullptr;  // the statement's result, or the first error
        // Each query's result is followed by a null; the sync ends it all. A
        // lost connection gives nulls only: a bound keeps this from spinning.
        int queries = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        for (int nulls = 0; sent && nulls < 8;) {
            PGresult* r = nullptr;
            try {
                r = next_result(deadline);
            } catch (const store_error&) {
                PQclear(outcome);
                throw;
            }
            if (r == nullptr) {
                nulls++;
                continue;
            }
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                break;
            }
            queries++;
            const bool failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
            if ((queries == 2 || failed) && outcome == nullptr) {
                outcome = r;
            } else {
                PQclear(r);
            }
        }
        PQexitPipelineMode(conn_);
        if (outcome == nullptr) {
            outcome = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
        }
        return outcome;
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
        const bool ok = res != nullptr && PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        return ok ? &statements_.emplace(sql, name).first->second : nullptr;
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

std::unique_ptr<sql_connection> open_postgres(const std::string& url, std::chrono::milliseconds timeout)
{
    // Bounds on every wait, set before the URL so that a URL may set its
    // own: libpq's connect timeout (whole seconds, at least 2), the
    // server's statement and lock timeouts, and TCP's for a path that went
    // dead while data was in flight.
    const auto seconds = std::to_string(std::max<int64_t>(2, (timeout.count() + 999) / 1000));
    const auto ms = std::to_string(timeout.count());
    const std::string options = "-c statement_timeout=" + ms + " -c lock_timeout=" + ms +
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
    return std::make_unique<postgres_connection>(conn, timeout);
}
