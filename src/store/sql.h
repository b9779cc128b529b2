// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The little that the store asks of a SQL engine: statements with bound
// parameters, rows of text back, transactions, and failures sorted by what
// the caller can do about them. SQLite and PostgreSQL each implement it
// (sqlite_engine, postgres_engine); the store's SQL is written once, with
// $1, $2, ... as parameters, which both engines take.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes/error.h"

using sql_param = std::variant<std::nullptr_t, int64_t, std::string>;
using sql_value = std::optional<std::string>;  // nullopt for NULL
using sql_row = std::vector<sql_value>;

struct sql_result {
    std::vector<sql_row> rows;
    int64_t affected = 0;  // rows inserted, updated or deleted
};

struct sql_statement {
    std::string sql;
    std::vector<sql_param> params;
};

enum class store_fault {
    unavailable,  // no connection, the connection lost, the file unusable: nothing can be known
    busy,         // another transaction won; the whole transaction may be tried again
    constraint,   // a uniqueness or check constraint refused the statement
    failed,       // anything else
};

// A store failure is input that cannot be used as far as the commands are
// concerned: they end with the message and write nothing more.
struct store_error : admin_error {
    store_fault fault = store_fault::failed;
};

[[noreturn]] inline void store_failure(store_fault fault, const std::string& message)
{
    store_error e;
    e.message = message;
    e.fault = fault;
    throw e;
}

enum class sql_engine { sqlite, postgresql };

class sql_connection {
public:
    virtual ~sql_connection() = default;
    virtual sql_engine engine() const = 0;
    // One transaction that writes: SQLite takes its write lock at once
    // (BEGIN IMMEDIATE), so a transaction never fails half-way on a lock.
    virtual void begin() = 0;
    virtual void commit() = 0;
    // Never throws: it also cleans up after a failure.
    virtual void rollback() noexcept = 0;
    virtual sql_result exec(const std::string& sql, const std::vector<sql_param>& params = {}) = 0;

    // Statements whose parameters do not wait for each other's results,
    // run in this order: PostgreSQL sends them together and waits for the
    // server once. The first that fails throws, and the rest do not run.
    virtual std::vector<sql_result> exec_all(const std::vector<sql_statement>& statements)
    {
        std::vector<sql_result> out;
        for (const sql_statement& s : statements) {
            out.push_back(exec(s.sql, s.params));
        }
        return out;
    }
    // A write whose result the transaction does not need: PostgreSQL sends
    // it with the COMMIT, where it fails the commit if it fails; SQLite,
    // which has no round trip to save, runs it at once.
    virtual void exec_at_commit(const sql_statement& statement) { exec(statement.sql, statement.params); }
    // A request's end: every wait on the store after this ends by then too,
    // besides the connection's own bound (nullopt: that bound alone), where
    // the engine can keep it without giving up a working connection
    // (SQLite; PostgreSQL keeps each wait's own bound).
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }
};

// A value of a row as a number; store_failure for NULL or text that is none.
int64_t as_int(const sql_value& v);

// How values are stored: a record_id as the signed integer with the same
// 64 bits, any unsigned number (a unit number) likewise; and a record_id
// as messages show it, 16 hexadecimal digits.
int64_t stored_id(uint64_t id);
int64_t as_param(uint64_t v);
std::string id_text(uint64_t id);

// A statement that locks the rows it reads. PostgreSQL locks them with
// FOR UPDATE; SQLite's BEGIN IMMEDIATE holds the whole database already and
// knows no such clause. Each is written out whole for both.
struct per_engine {
    const char* sqlite;
    const char* postgresql;
};
const char* for_engine(const sql_connection& db, const per_engine& statement);

// Values of many rows bound as one parameter: a JSON array (of the values,
// or of each row's values), which the statement takes apart itself
// (SQLite's json_each and json_extract, PostgreSQL's json_array_elements),
// so that a statement's text never depends on how many rows it carries.
std::string json_list(const std::vector<sql_param>& values);
std::string json_rows(const std::vector<std::vector<sql_param>>& rows);
// An array as PostgreSQL reads its array text, bound as one parameter
// (cast in the statement: $1::bigint[]): text elements quoted, so that no
// value is read as anything but one element.
std::string array_text(const std::vector<int64_t>& values);
std::string array_text(const std::vector<std::string>& values);

// Runs `body` in one transaction and returns what it returns. A transaction
// that another won (store_fault::busy) is tried again, up to
// TRANSACTION_ATTEMPTS times in all; any other failure rolls back and
// goes to the caller.
inline constexpr int TRANSACTION_ATTEMPTS = 5;
template <class Body>
auto in_transaction(sql_connection& db, Body body)
{
    for (int attempt = 1;; attempt++) {
        try {
            db.begin();
            auto result = body();
            db.commit();
            return result;
        } catch (const store_error& e) {
            db.rollback();
            if (e.fault != store_fault::busy || attempt == TRANSACTION_ATTEMPTS) {
                throw;
            }
        } catch (...) {
            db.rollback();
            throw;
        }
    }
}
