// `hushwren-service migrate --from-sqlite DIR --to URL`: copies the SQLite store of a data
// directory into an empty PostgreSQL database in one transaction. The source is read under its
// write lock (a consistent snapshot; a service still running on it waits), every table is copied
// in batches, and before the target commits each table's row count and content digest are read
// back from PostgreSQL and compared with the source's. Any difference rolls everything back.
//
// The content digest of a table is order-free: SHA-256 over the sorted SHA-256 of its rows, each
// row written as typed, length-prefixed values, so that both databases' orderings agree.
#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>

#include "core/bytes.h"
#include "core/primitives.h"
#include "server/service/commands.h"
#include "server/service/config.h"
#include "server/service/pg_store.h"
#include "server/service/store.h"

namespace hushwren::server {
namespace {

// In the order that foreign keys need. The signals table is PostgreSQL's own and transient.
constexpr std::array kTables = {"devices",      "groups",    "memberships", "messages",
                                "wrapped_keys", "rotations", "invites",     "invite_codes",
                                "media",        "nonces",    "usage"};
constexpr std::size_t kBatchRows = 400;
constexpr std::int64_t kProgressEvery = 50000;

enum class Kind { integer, text, blob };

struct Column {
    std::string name;
    Kind kind;
};

// A value as the digest sees it: absent, or its kind and bytes (integers in decimal).
struct Value {
    bool null = true;
    Kind kind = Kind::text;
    std::string bytes;
};

using RowHash = std::array<std::uint8_t, kSha256Size>;

class TableDigest {
public:
    void add(const std::vector<Value>& row) {
        Bytes serialised;
        for (const auto& v : row) {
            serialised.push_back(v.null ? 0
                                        : static_cast<std::uint8_t>(1 + static_cast<int>(v.kind)));
            const std::uint64_t n = v.bytes.size();
            for (int shift = 56; shift >= 0; shift -= 8)
                serialised.push_back(static_cast<std::uint8_t>(n >> shift));
            serialised.insert(serialised.end(), v.bytes.begin(), v.bytes.end());
        }
        const Bytes h = sha256(serialised);
        RowHash rowHash{};
        std::memcpy(rowHash.data(), h.data(), rowHash.size());
        hashes_.push_back(rowHash);
    }
    [[nodiscard]] std::int64_t rows() const { return static_cast<std::int64_t>(hashes_.size()); }
    [[nodiscard]] std::string finish() {
        std::sort(hashes_.begin(), hashes_.end());
        Bytes all;
        all.reserve(hashes_.size() * kSha256Size);
        for (const auto& h : hashes_) all.insert(all.end(), h.begin(), h.end());
        return toHex(sha256(all));
    }

private:
    std::vector<RowHash> hashes_;
};

std::vector<Column> columnsOf(Database& db, const std::string& table) {
    std::vector<Column> columns;
    auto& info = db.prepare("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid");
    info.bind(1, table);
    while (info.step()) {
        const std::string type = info.text(1);
        const Kind kind = type == "INTEGER" ? Kind::integer
                          : type == "BLOB"  ? Kind::blob
                                            : Kind::text;
        columns.push_back({info.text(0), kind});
    }
    info.reset();
    if (columns.empty()) throw DatabaseError("the source database has no table " + table);
    return columns;
}

std::string joined(const std::vector<Column>& columns, const std::string& (*part)(const Column&)) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += part(c);
    }
    return out;
}

const std::string& columnName(const Column& c) {
    return c.name;
}

// INSERT of `rows` rows with numbered parameters.
std::string insertSql(const std::string& table, const std::vector<Column>& columns,
                      std::size_t rows) {
    std::string sql = "INSERT INTO " + table + "(" + joined(columns, columnName) + ") VALUES ";
    int parameter = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) sql += ", ";
            sql += "$" + std::to_string(++parameter);
        }
        sql += ")";
    }
    return sql;
}

Value sourceValue(const Statement& s, int column, Kind kind) {
    Value v;
    if (s.isNull(column)) return v;
    v.null = false;
    v.kind = kind;
    if (kind == Kind::integer) {
        v.bytes = std::to_string(s.integer(column));
    } else if (kind == Kind::blob) {
        const Bytes b = s.blob(column);
        v.bytes.assign(b.begin(), b.end());
    } else {
        v.bytes = s.text(column);
    }
    return v;
}

PgParam targetParam(const Value& v) {
    if (v.null) return PgParam(std::optional<std::string>());
    if (v.kind == Kind::blob) {
        return PgParam(
            ByteView(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()));
    }
    return PgParam(v.bytes);
}

struct TableResult {
    std::int64_t rows = 0;
    std::string digest;
};

TableResult copyTable(Database& source, PgConnection& target, const std::string& table,
                      const std::vector<Column>& columns) {
    TableDigest digest;
    std::vector<PgParam> batch;
    batch.reserve(kBatchRows * columns.size());
    std::size_t batchRows = 0;
    auto flush = [&] {
        if (batchRows == 0) return;
        target.run(insertSql(table, columns, batchRows), batch);
        batch.clear();
        batchRows = 0;
    };
    auto& select = source.prepare("SELECT " + joined(columns, columnName) + " FROM " + table);
    std::vector<Value> row(columns.size());
    while (select.step()) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            row[c] = sourceValue(select, static_cast<int>(c), columns[c].kind);
            batch.push_back(targetParam(row[c]));
        }
        digest.add(row);
        if (++batchRows == kBatchRows) flush();
        if (digest.rows() % kProgressEvery == 0) {
            std::cerr << "hushwren-service: " << table << ": " << digest.rows() << " rows copied\n";
        }
    }
    select.reset();
    flush();
    const auto rows = digest.rows();
    return {rows, digest.finish()};
}

// The table as PostgreSQL now holds it, read through a cursor in pages.
TableResult readBack(PgConnection& target, const std::string& table,
                     const std::vector<Column>& columns) {
    TableDigest digest;
    target.execute("DECLARE readback NO SCROLL CURSOR FOR SELECT " + joined(columns, columnName) +
                   " FROM " + table);
    std::vector<Value> row(columns.size());
    for (;;) {
        const PgRows page = target.run("FETCH 2000 FROM readback");
        if (page.size() == 0) break;
        for (int r = 0; r < page.size(); ++r) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const int column = static_cast<int>(c);
                Value& v = row[c];
                v.null = page.isNull(r, column);
                v.kind = columns[c].kind;
                if (v.null) {
                    v.bytes.clear();
                } else if (v.kind == Kind::blob) {
                    const Bytes b = page.bytes(r, column);
                    v.bytes.assign(b.begin(), b.end());
                } else if (v.kind == Kind::integer) {
                    v.bytes = std::to_string(page.integer(r, column));
                } else {
                    v.bytes = page.text(r, column);
                }
            }
            digest.add(row);
        }
    }
    target.execute("CLOSE readback");
    const auto rows = digest.rows();
    return {rows, digest.finish()};
}

}  // namespace

int runMigrate(const MigrateOptions& options) {
    namespace fs = std::filesystem;
    ServiceConfig config;
    if (fs::exists(options.sourceDir / kConfigFileName)) {
        config = ServiceConfig::fromJson(readConfigDocument(options.sourceDir));
    }
    if (config.storage.kind != "sqlite") {
        throw ConfigError(options.sourceDir.string() +
                          " keeps its data in PostgreSQL already (\"storage.kind\")");
    }
    const fs::path databasePath = resolveInDataDir(options.sourceDir, config.databaseFile);
    if (!fs::is_regular_file(databasePath)) {
        throw ConfigError("there is no service database at " + databasePath.string());
    }

    // Opening brings an older source up to the current schema, as `run` would.
    SqliteStore sqlite(databasePath.string());
    Database& source = sqlite.db();
    // Held to the end: the copy is one consistent snapshot and nothing is written to the source
    // while it runs. Never committed; the source is left as it was.
    const Transaction snapshot(source);

    PgStore postgres(options.targetUrl);  // creates the schema if the database has none
    PgConnection& target = postgres.connection();
    StoreTransaction tx(postgres);
    for (const char* table : kTables) {
        const PgRows any = target.run(std::string("SELECT 1 FROM ") + table + " LIMIT 1");
        if (any.size() > 0) {
            throw DatabaseError(
                std::string("the target database already holds service data (table ") + table +
                "); migrate into an empty database");
        }
    }

    std::int64_t total = 0;
    for (const char* table : kTables) {
        const auto columns = columnsOf(source, table);
        const TableResult copied = copyTable(source, target, table, columns);
        const TableResult stored = readBack(target, table, columns);
        if (copied.rows != stored.rows || copied.digest != stored.digest) {
            throw DatabaseError(std::string("table ") + table + " differs after copying (" +
                                std::to_string(copied.rows) + " rows read, " +
                                std::to_string(stored.rows) +
                                " stored); nothing was written to the target");
        }
        std::cout << table << ": " << copied.rows << " rows, sha256 " << copied.digest << "\n";
        total += copied.rows;
    }
    tx.commit();
    std::cout << "copied " << total
              << " rows; every table's row count and content digest match. Set \"storage.kind\" to "
                 "\"postgresql\" and \"storage.url\" in the configuration of each instance.\n";
    return 0;
}

}  // namespace hushwren::server
