#include "services/store/sqlite_database.h"

#include <sqlite3.h>

namespace hushwren {

// Reset and cleared rather than finalized: the statement stays in SqliteDatabase's cache and is
// reused by the next query() of the same SQL.
Query::~Query() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

void Query::check(int rc) const {
    if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_));
}

Query& Query::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

Query& Query::bind(int index, double value) {
    check(sqlite3_bind_double(statement_, index, value));
    return *this;
}

Query& Query::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string only has to live until
    // this call returns.
    check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Query& Query::bind(int index, std::nullptr_t) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

Query& Query::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

bool Query::next() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqliteError(rc, sqlite3_errmsg(db_));
}

void Query::run() {
    while (next()) {
    }
}

bool Query::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Query::real(int column) const { return sqlite3_column_double(statement_, column); }

std::optional<std::int64_t> Query::optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

std::string Query::text(int column) const {
    const auto* data = sqlite3_column_text(statement_, column);
    const auto size = sqlite3_column_bytes(statement_, column);
    // A NULL column gives a null pointer and so an empty string. Use optionalText to tell NULL
    // from empty text.
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Query::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

int Query::columnCount() const { return sqlite3_column_count(statement_); }

std::string Query::columnName(int column) const { return sqlite3_column_name(statement_, column); }

int Query::columnType(int column) const { return sqlite3_column_type(statement_, column); }

void SqliteDatabase::open(const std::string& path) {
    if (db_) return;
    sqlite3* db = nullptr;
    // NOMUTEX leaves the connection without its own lock, so it must stay on one thread.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still return a handle that carries the message. It is closed either
        // way, and sqlite3_close_v2 accepts a null handle.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw SqliteError(rc, message);
    }
    db_ = db;
    sqlite3_extended_result_codes(db_, 1);
    // The hook is installed only here, so watchRows must be called before open(). It compares each
    // changed table's name with watchedTable_ and passes the rowid on.
    if (rowWatcher_) {
        sqlite3_update_hook(
            db_,
            [](void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
                auto* database = static_cast<SqliteDatabase*>(self);
                if (database->watchedTable_ == table) database->rowWatcher_(rowid);
            },
            this);
    }
    try {
        // Waits up to 5000 ms for another connection's lock before a statement fails with
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
        // Write-ahead log with a sync at every commit: a committed transaction survives a crash
        // or power loss, and readers never see half of one.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        // Sorting a large group's messages stays in memory instead of spilling to temporary files.
        exec("PRAGMA temp_store=MEMORY");
        // A negative cache_size is counted in KiB, so -16384 asks for about 16 MiB of page cache.
        // The mmap_size value is 256 MiB.
        exec("PRAGMA cache_size=-16384");
        exec("PRAGMA mmap_size=268435456");
    } catch (...) {
        close();
        throw;
    }
}

void SqliteDatabase::close() {
    if (!db_) return;
    // Cached statements are finalized before the connection is closed; an unfinalized statement
    // would keep the connection alive after sqlite3_close_v2.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SqliteDatabase::fail(int rc) const {
    throw SqliteError(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

void SqliteDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

Query SqliteDatabase::query(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &statement, nullptr);
        if (rc != SQLITE_OK) fail(rc);
        // Each distinct SQL text is prepared once and kept until close().
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is long-lived.
        it = statements_.emplace(sql, statement).first;
    }
    return Query(db_, it->second);
}

std::int64_t SqliteDatabase::changes() const { return sqlite3_changes64(db_); }

void SqliteDatabase::watchRows(std::string table, std::function<void(std::int64_t)> watcher) {
    watchedTable_ = std::move(table);
    rowWatcher_ = std::move(watcher);
}

std::int64_t SqliteDatabase::dataVersion() {
    auto query = this->query("PRAGMA data_version");
    // data_version belongs to this connection and changes only when another connection commits.
    // Returns 0 when no row comes back.
    return query.next() ? query.integer(0) : 0;
}

void SqliteDatabase::rollback() noexcept {
    // Rolls back only while a transaction is open, that is, when autocommit is off. The result is
    // ignored because this runs while another exception is already propagating.
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace hushwren
