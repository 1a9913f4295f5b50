/*
 * Implements the SQLite wrapper. Statement owns one prepared statement and turns each failed bind
 * or step into a DatabaseError carrying SQLite's message. Database creates the file owner-only,
 * sets WAL and a busy timeout, and caches statements by their SQL text so each is compiled once
 * and reset on every borrow. Transaction keeps a depth counter on the connection: depth 0 issues
 * BEGIN IMMEDIATE, COMMIT and ROLLBACK, and deeper levels use savepoints named after their depth,
 * so nested transactions must end in reverse order of opening.
 */
#include "server/service/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hushwren::server {
namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
    // A null handle has no message to read, so the text falls back to "out of memory".
    throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may refer to a temporary that dies
    // after bind returns.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        fail(sqlite3_db_handle(stmt_), "bind");
    }
    return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
    if (sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(sqlite3_db_handle(stmt_), "bind");
    }
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail never returns, so no value follows it; a lock still held after the busy timeout or a
    // broken constraint is raised here.
    fail(sqlite3_db_handle(stmt_), "step");
}

void Statement::run() {
    while (step()) {
    }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) return {};
    // The length comes from sqlite3_column_bytes, read after the text conversion, so embedded NUL
    // bytes are kept.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

Bytes Statement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    // A zero-length blob also yields a null pointer, so it comes back as empty Bytes.
    if (!data) return {};
    return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Database::Database(const std::string& path) : path_(path) {
    // The files hold everything the service keeps, so only the service's user may read them, like
    // its keys. SQLite gives the -wal and -shm files the mode of the database file; files left by
    // an older version are narrowed too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The descriptor only creates the file with mode 0600 before SQLite does; it is closed at
    // once.
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may hand back a connection even when opening fails, and it must still be closed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + message);
    }
    // A writer from another connection makes statements retry for up to 5000 ms before they fail
    // as busy.
    sqlite3_busy_timeout(db_, 5000);
    // With synchronous=NORMAL a commit only reaches the WAL; GroupCommit's fdatasync of that file
    // makes it durable.
    execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

Database::~Database() {
    // The cached statements are finalized first, because sqlite3_close refuses a connection that
    // still has unfinalized statements.
    statements_.clear();
    sqlite3_close(db_);
}

Statement& Database::prepare(std::string_view sql) {
    // std::less<> lets the lookup take the view directly; the SQL is copied into a key only on
    // first use.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               nullptr) != SQLITE_OK) {
            fail(db_, "prepare");
        }
        it = statements_.emplace(std::string(sql), std::make_unique<Statement>(stmt)).first;
    }
    // A borrower that still holds this statement from an earlier prepare of the same SQL sees it
    // rewound and unbound.
    it->second->reset();
    return *it->second;
}

void Database::execute(std::string_view sql) {
    char* error = nullptr;
    const std::string text(sql);
    // sqlite3_exec runs the statements in order and stops at the first error; the earlier ones
    // stay applied.
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError("execute: " + message);
    }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

void Database::checkpoint() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

namespace {

std::string savepoint(int depth) {
    std::string name = std::to_string(depth);
    // Depth 1 gives the savepoint name "t1".
    name.insert(name.begin(), 't');  // not "t" + …, which g++ 12 at -O3 warns about wrongly (-Wrestrict)
    return name;
}

}  // namespace

Transaction::Transaction(Database& db) : db_(db), depth_(db.transactionDepth_) {
    // SQLite may have ended the enclosing transaction by itself after a failed write; a savepoint
    // opened now would start a transaction of its own and commit on release.
    if (depth_ > 0 && !db_.inTransaction()) throw DatabaseError("the enclosing transaction has ended");
    // IMMEDIATE takes the write lock now, so contention surfaces here rather than at a later
    // write.
    db_.execute(depth_ == 0 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + savepoint(depth_));
    ++db_.transactionDepth_;
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            if (depth_ == 0) {
                db_.execute("ROLLBACK");
            } else if (db_.inTransaction()) {
                // ROLLBACK TO undoes the savepoint's changes but keeps it open; RELEASE then drops
                // it and leaves the outer transaction running.
                db_.execute("ROLLBACK TO " + savepoint(depth_) + "; RELEASE " + savepoint(depth_));
            }
        } catch (...) {
        }
    }
    // The depth drops on every path, committed or not, so the next Transaction opened on this
    // connection gets the right level.
    --db_.transactionDepth_;
}

void Transaction::commit() {
    if (done_) return;
    // done_ is set only after the statement succeeds, so a failed COMMIT leaves the rollback to
    // the destructor.
    db_.execute(depth_ == 0 ? std::string("COMMIT") : "RELEASE " + savepoint(depth_));
    done_ = true;
}

}  // namespace hushwren::server
