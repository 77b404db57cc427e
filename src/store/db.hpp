// A thin RAII layer over the SQLite C API: a move-only connection and statement,
// and a transaction guard. Errors come back as SQLite's own message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

class Statement;

class Connection {
public:
    // Opens path with the given SQLite open flags and busy time-out.
    static Result<Connection> open(const std::string& path, int flags, int busy_timeout_ms);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without results.
    Result<void> exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    int64_t last_insert_rowid() const;
    std::string error_message() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class Step {
    Row,
    Done,
    Error,
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. A bind that fails (an index out of range, a
    // text too big) makes the next step() fail without running the statement.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bind_null(int index);
    Statement& bind(int index, const std::optional<std::string>& text);

    Step step();
    // Makes the statement ready to run again with new bindings.
    void reset();

    // Columns are numbered from 0. The typed readers answer nullopt when the
    // column does not hold that type (NULL included).
    std::optional<std::string> text(int column) const;
    std::optional<int64_t> integer(int column) const;
    bool is_null(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement& check_bind(int result);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_result_ = 0;  // the first failing bind's result code, 0 (SQLITE_OK) while all took
};

// One transaction on a connection, begun by the constructor. Unless commit() made
// it durable, the destructor rolls it back, so an early return or an exception
// leaves the store as it was. The connection must outlive the guard.
class Transaction {
public:
    enum class Mode {
        Deferred,
        Immediate,  // takes the write lock at once, so a busy store fails at BEGIN
        Exclusive,
    };

    explicit Transaction(Connection& conn, Mode mode = Mode::Deferred);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Whether BEGIN took; SQLite's text when it did not (the store busy, or a
    // transaction already open on the connection).
    const Result<void>& begun() const { return begun_; }
    // Ends the transaction with its writes kept. Fails with BEGIN's error when it
    // never began; when COMMIT itself fails, the destructor rolls back.
    Result<void> commit();

private:
    Connection& conn_;
    Result<void> begun_;
    bool committed_ = false;
};

}  // namespace qm::db
