// A thin layer over SQLite's C API for one connection used by one thread. Statements are prepared
// once and kept; a Query binds, steps and resets its statement when it goes. transaction() runs a
// function between BEGIN IMMEDIATE and COMMIT and rolls back on any exception, so a transaction
// either commits whole or leaves the database unchanged. SQLite failures raise SqliteError with
// SQLite's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace hushwren {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const { return code_; }

private:
    int code_;
};

class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    Query& bind(int index, std::int64_t value);
    Query& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Query& bind(int index, double value);
    Query& bind(int index, std::string_view value);
    Query& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Query& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Query& bind(int index, std::nullptr_t);
    Query& bind(int index, const std::optional<std::int64_t>& value);

    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    Query& with(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Steps once: true with a row, false when done.
    bool next();
    // Steps to the end, ignoring rows.
    void run();

    [[nodiscard]] bool isNull(int column) const;
    [[nodiscard]] std::int64_t integer(int column) const;
    [[nodiscard]] double real(int column) const;
    [[nodiscard]] std::optional<std::int64_t> optionalInteger(int column) const;
    [[nodiscard]] std::string text(int column) const;
    [[nodiscard]] std::optional<std::string> optionalText(int column) const;
    [[nodiscard]] int columnCount() const;
    [[nodiscard]] std::string columnName(int column) const;
    [[nodiscard]] int columnType(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...

private:
    void check(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* statement_;
};

class SqliteDatabase {
public:
    SqliteDatabase() = default;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase() { close(); }

    void open(const std::string& path);
    void close();
    [[nodiscard]] bool isOpen() const { return db_ != nullptr; }

    // Runs one or more statements without results.
    void exec(const std::string& sql);
    // The cached statement for `sql`, ready to bind. Never nest two Queries of the same text.
    Query query(const std::string& sql);
    // Rows changed by the last statement.
    [[nodiscard]] std::int64_t changes() const;
    // Calls `watcher` with the rowid of every row of `table` that a statement of this connection
    // inserts, updates or deletes, as the statement runs (changes later rolled back included).
    // Set before open(); deletions without a WHERE clause must not be used on a watched table.
    void watchRows(std::string table, std::function<void(std::int64_t)> watcher);
    // Changes whenever another connection commits a change to the file.
    std::int64_t dataVersion();

    template <typename F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                exec("COMMIT");
            } else {
                auto result = body();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    void rollback() noexcept;
    [[noreturn]] void fail(int rc) const;

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    std::string watchedTable_;
    std::function<void(std::int64_t)> rowWatcher_;
};

}  // namespace hushwren
