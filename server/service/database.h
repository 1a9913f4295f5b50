// A thin wrapper over SQLite's C API: one connection in WAL mode, prepared statements cached by
// their SQL text, bound parameters only (no SQL is ever built from request content) and an RAII
// transaction. The connection is used from the service's single event-loop thread, so access is
// serialised by construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hushwren::server {

class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message) : std::runtime_error(message) {}
};

// A change that collided with a concurrent one on a database several instances share (a unique key
// taken meanwhile, a serialization failure, a deadlock). Its transaction is rolled back, so the
// request may run again and then sees the other change.
class StoreConflict : public DatabaseError {
public:
    explicit StoreConflict(const std::string& message) : DatabaseError(message) {}
};

class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binding by 1-based position.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, ByteView blob);
    Statement& bind(int index, bool value) { return bind(index, std::int64_t{value}); }
    Statement& bindNull(int index);
    Statement& bind(int index, const std::optional<std::string>& value) {
        return value ? bind(index, std::string_view(*value)) : bindNull(index);
    }

    // Binds the values to ?1, ?2, … in order.
    template <typename... Values>
    Statement& bindAll(const Values&... values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    [[nodiscard]] std::int64_t integer(int column) const;
    [[nodiscard]] std::string text(int column) const;
    [[nodiscard]] std::optional<std::string> optionalText(int column) const;
    [[nodiscard]] Bytes blob(int column) const;
    [[nodiscard]] bool isNull(int column) const;

    // Clears bindings and rewinds; called automatically when the statement is borrowed again.
    void reset();

    // Every row as `read` makes it.
    template <typename Read>
    auto all(Read&& read) -> std::vector<std::invoke_result_t<Read&, const Statement&>> {
        std::vector<std::invoke_result_t<Read&, const Statement&>> rows;
        while (step()) rows.push_back(read(static_cast<const Statement&>(*this)));
        return rows;
    }

    // The first row as `read` makes it, or none; the statement is rewound afterwards.
    template <typename Read>
    auto one(Read&& read) -> std::optional<std::invoke_result_t<Read&, const Statement&>> {
        std::optional<std::invoke_result_t<Read&, const Statement&>> row;
        if (step()) row = read(static_cast<const Statement&>(*this));
        reset();
        return row;
    }

private:
    sqlite3_stmt* stmt_;
};

class Database {
public:
    // Opens (creating if needed) the file, enables WAL, foreign keys and a busy timeout.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A cached prepared statement, reset and ready for binding.
    Statement& prepare(std::string_view sql);
    // Runs one or more statements without parameters (schema, pragmas).
    void execute(std::string_view sql);
    [[nodiscard]] std::int64_t changes() const;

    // Writes the WAL back into the main file (at shutdown).
    void checkpoint();
    // Whether a transaction is open (SQLite may end one by itself after a failed write).
    [[nodiscard]] bool inTransaction() const;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    friend class Transaction;
    std::string path_;
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
    int transactionDepth_ = 0;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless commit() ran. A transaction
// opened inside another is a savepoint of it: its own changes are all or nothing, and they last
// once the outer one commits. Opening one inside a transaction that SQLite has ended by itself
// (after a failed write) raises DatabaseError.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    int depth_;
    bool done_ = false;
};

}  // namespace hushwren::server
