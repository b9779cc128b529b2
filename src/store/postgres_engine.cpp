// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/postgres_engine.h"

#include <libpq-fe.h>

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
    explicit postgres_connection(PGconn* conn) : conn_(conn) {}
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
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PQclear(PQexec(conn_, "ROLLBACK"));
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
            res = PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        } else if (name != nullptr) {
            res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                                 nullptr, 0);
        } else {
            res = PQprepare(conn_, "", sql.c_str(), 0, nullptr);  // fails again, and tells why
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
    bool begin_pending_ = false;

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
        for (int nulls = 0; sent && nulls < 8;) {
            PGresult* r = PQgetResult(conn_);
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
        PGresult* res = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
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

std::unique_ptr<sql_connection> open_postgres(const std::string& url)
{
    PGconn* conn = PQconnectdb(url.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        // The message names host and reason; the URL is not repeated, as
        // it may carry a password.
        const std::string why = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "out of memory";
        PQfinish(conn);
        store_failure(store_fault::unavailable, "the PostgreSQL store does not answer: " + why);
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    return std::make_unique<postgres_connection>(conn);
}
