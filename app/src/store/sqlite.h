// Thin ownership wrappers over SQLite connections and statements.
#pragma once

#include "base/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::store {

// One connection, owned by the command that opened it; closed on destruction.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const { return db_; }
    // SQLite's text for the latest failure on this connection.
    std::string error() const;
    // Runs a batch of statements, each in turn; the first failure ends it
    // with SQLite's error text.
    Status exec(const char* sql);

private:
    sqlite3* db_ = nullptr;
};

// The flags every connection is opened with: read-write, created if
// missing, URI file names, no connection mutex (0x8046).
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Opens a connection with the given busy timeout. On failure answers
// SQLite's error text.
Result<Connection> open_connection(const std::filesystem::path& path, int busy_timeout_ms);

// Puts a command's new connection in WAL mode with synchronous FULL: the
// library's build decides the default synchronous setting, and a committed
// change must survive a power cut whatever library the program runs on. A
// file that refuses WAL keeps its own journal mode, still with synchronous
// FULL. The file is read through SQLite's page cache, not a map.
// Set after the busy timeout, so a file another connection holds is waited
// for. SQLite's error text on failure (busy() tells a lock apart).
Status make_durable(Connection& db);
// Whether the latest failure on the connection was another connection's lock.
bool busy(const Connection& db);

// One prepared statement; finalised on destruction.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Prepares exactly one statement. SQLite's error text on failure.
    static Result<Statement> prepare(Connection& db, std::string_view sql);

    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
    // Binders take 1-based positions, as SQLite does.
    Status bind_text(int index, std::string_view text);
    Status bind_int(int index, std::int64_t value);
    Status bind_null(int index);

    // One step: true while a row is there, false once done.
    Result<bool> step();
    // Runs the statement to its end (for writes).
    Status run();
    // Makes it ready to step again from the start; the bindings stay.
    // SQLite's text when the latest step failed.
    Status reset();

    int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
    // Text of a column that holds text; fails for NULL or another storage class.
    Result<std::string> column_text(int col) const;
    // The same text in place, valid until the next step or reset.
    Result<std::string_view> column_text_view(int col) const;
    // Text or NULL (nullopt); fails for another storage class.
    Result<std::optional<std::string>> column_optional_text(int col) const;
    Result<std::optional<std::string_view>> column_optional_text_view(int col) const;
    // Integer of a column that holds an integer.
    Result<std::int64_t> column_int(int col) const;
    // Changes made by the latest run on this connection.
    std::int64_t changes() const { return sqlite3_changes64(db_); }

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A statement prepared at its first use on a connection and reused after
// that, reset and its bindings cleared, for many runs in a row.
class Reused {
public:
    explicit Reused(std::string sql) : sql_(std::move(sql)) {}
    Result<Statement*> get(Connection& db);

private:
    std::string sql_;
    std::optional<Statement> stmt_;
};

// A transaction on a connection: rolled back unless committed.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    static Result<Transaction> begin(Connection& db, Mode mode);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Connection& db) : db_(&db) {}
    Connection* db_;
};

}  // namespace ledora::store
