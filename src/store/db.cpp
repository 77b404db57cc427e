#include "store/db.hpp"

#include <sqlite3.h>

#include <utility>

namespace qm::db {

Result<Connection> Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail(message);
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { sqlite3_close(db_); }

Result<void> Connection::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        return fail(message);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sqlite3_errmsg(db_));
    }
    return Statement(db_, stmt);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_result_(std::exchange(other.bind_result_, SQLITE_OK)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_result_ = std::exchange(other.bind_result_, SQLITE_OK);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// After a failed bind the others are skipped: a later bind that succeeds would
// clear the connection's error message, which names the failure.

Statement& Statement::bind(int index, std::string_view text) {
    if (bind_result_ != SQLITE_OK) return *this;
    // The 64-bit length: a text of 2 GiB or more must fail ("string or blob too
    // big"), not wrap into a negative length that reads up to the next NUL byte.
    // An empty view may have no data; SQLite takes a null pointer for NULL.
    const char* data = text.data() ? text.data() : "";
    return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, int64_t value) {
    if (bind_result_ != SQLITE_OK) return *this;
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind_null(int index) {
    if (bind_result_ != SQLITE_OK) return *this;
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Statement& Statement::check_bind(int result) {
    bind_result_ = result;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Step Statement::step() {
    // A statement with a parameter that did not take its value never runs; the
    // connection's error message names the bind's failure.
    if (bind_result_ != SQLITE_OK) return Step::Error;
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW: return Step::Row;
        case SQLITE_DONE: return Step::Done;
        default: return Step::Error;
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_result_ = SQLITE_OK;
}

std::optional<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

namespace {

const char* begin_statement(Transaction::Mode mode) {
    switch (mode) {
        case Transaction::Mode::Immediate: return "BEGIN IMMEDIATE";
        case Transaction::Mode::Exclusive: return "BEGIN EXCLUSIVE";
        case Transaction::Mode::Deferred: break;
    }
    return "BEGIN";
}

}  // namespace

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn), begun_(conn.exec(begin_statement(mode))) {}

Transaction::~Transaction() {
    // SQLite itself ends a transaction on some errors (a full disk, an interrupt):
    // then there is nothing left to roll back.
    if (begun_ && !committed_ && sqlite3_get_autocommit(conn_.raw()) == 0) (void)conn_.exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!begun_) return begun_;
    auto done = conn_.exec("COMMIT");
    if (done) committed_ = true;
    return done;
}

}  // namespace qm::db
