/*
 * Opens SQLite files, runs SQL on them and turns the library's result codes into Status and Result
 * values carrying an error text. A Connection comes first; statements are prepared on it, bound,
 * stepped and read column by column, while a Transaction sends its BEGIN, COMMIT and ROLLBACK
 * through the same connection. Handles have one owner, and a move leaves the source null so that
 * each is released once. Most error texts are read from the connection, so they are taken before
 * another call on it can replace them.
 */
#include "store/sqlite.h"

namespace ledora::store {

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check, assigning a connection to itself would close the handle it is about to
    // keep.
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    // sqlite3_close_v2 accepts a connection that still has unfinalised statements and puts off the
    // real release until the last is gone, so the destruction order of the two does not matter.
    if (db_) sqlite3_close_v2(db_);
}

std::string Connection::error() const {
    return db_ ? sqlite3_errmsg(db_) : "no connection";
}

Status Connection::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite can fail without giving a message, so the general text for the code stands in.
        // The message is copied here because the next line frees it.
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail(text);
    }
    return {};
}

Result<Connection> open_connection(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and that handle must be closed
    // too; owning it before the check covers every return below.
    Connection conn(db);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return fail(text);
    }
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return fail(conn.error());
    return conn;
}

Status make_durable(Connection& db) {
    {
        // A file that cannot take WAL (a file system without shared memory,
        // an in-memory database) answers the mode it stays in, and the
        // connection goes on in that mode; only a failure to ask (a lock
        // held past the busy timeout) fails it.
        auto mode = Statement::prepare(db, "PRAGMA journal_mode=WAL");
        if (!mode) return fail(mode.error());
        if (auto row = mode->step(); !row) return fail(row.error());
    }
    // Reads go through SQLite's own page cache, never a map of the file,
    // whatever the library's build would map by default: with a map, a page
    // the disk cannot read ends the process with SIGBUS instead of failing
    // the command that read it.
    return db.exec("PRAGMA synchronous=FULL; PRAGMA mmap_size=0;");
}

bool busy(const Connection& db) {
    // The low byte is the primary code, so extended codes count as well: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xff is 5, SQLITE_BUSY. Ask before any other call on the connection changes
    // the code.
    int code = sqlite3_errcode(db.get()) & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Result<Statement> Statement::prepare(Connection& db, std::string_view sql) {
    Statement s;
    s.db_ = db.get();
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &s.stmt_, &tail);
    if (rc != SQLITE_OK) return fail(db.error());
    // Blank text or a lone comment prepares without an error but yields no statement.
    if (!s.stmt_) return fail("empty statement");
    // The tail starts just after the first statement: "SELECT 1; " leaves one space and passes,
    // while "SELECT 1; SELECT 2" reaches an S and fails. A trailing SQL comment fails too.
    if (tail && tail != sql.data() + sql.size()) {
        // Only white space may follow the one statement.
        for (const char* p = tail; p < sql.data() + sql.size(); ++p)
            if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return fail("more than one statement");
    }
    return s;
}

Status Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go before
    // the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

Status Statement::reset() {
    // sqlite3_reset repeats the error of the latest step, yet the statement is reset even then.
    if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Result<std::string> Statement::column_text(int col) const {
    auto text = column_text_view(col);
    if (!text) return fail(text.error());
    return std::string(*text);
}

Result<std::string_view> Statement::column_text_view(int col) const {
    // The type is checked first because sqlite3_column_text converts: an integer 5 would come back
    // as "5" instead of failing.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail("column is not text");
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    // Asked after the text, so it is the length of the UTF-8 form; with it, null bytes inside the
    // text are kept.
    int size = sqlite3_column_bytes(stmt_, col);
    if (!text) return fail("column is not text");
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int col) const {
    auto text = column_optional_text_view(col);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**text));
}

Result<std::optional<std::string_view>> Statement::column_optional_text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string_view>();
    auto text = column_text_view(col);
    if (!text) return fail(text.error());
    return std::optional<std::string_view>(*text);
}

Result<std::int64_t> Statement::column_int(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail("column is not an integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<Transaction> Transaction::begin(Connection& db, Mode mode) {
    // Immediate takes the write lock now, so a lock conflict shows up here; Deferred takes no lock
    // until a statement needs one.
    auto rc = db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!rc) return fail(rc.error());
    // The transaction keeps the address of db, so that Connection object must stay in place until
    // the transaction ends.
    return Transaction(db);
}

Transaction::~Transaction() {
    // db_ is null after a commit or a move. The result is ignored because SQLite may already have
    // rolled back by itself, and then ROLLBACK fails.
    if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    auto rc = db_->exec("COMMIT");
    if (!rc) return rc;  // still open: the destructor rolls it back
    db_ = nullptr;
    return {};
}

Result<Statement*> Reused::get(Connection& db) {
    if (!stmt_) {
        auto prepared = Statement::prepare(db, sql_);
        if (!prepared) return fail(prepared.error());
        stmt_ = std::move(*prepared);
    } else {
        // SQLite refuses to bind to a statement that is in the middle of its rows, so the reset
        // comes first. Its result is dropped, since it would only repeat an earlier step's
        // failure. On this path db is not looked at: one Reused belongs to one connection.
        sqlite3_reset(stmt_->get());
        sqlite3_clear_bindings(stmt_->get());
    }
    return &*stmt_;
}

}  // namespace ledora::store
