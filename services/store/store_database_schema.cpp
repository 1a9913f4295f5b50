// The database file's schema (version 6) and the upgrades from every earlier version. Creation
// and upgrade run in one transaction together with the new version number, so an interrupted
// upgrade is simply run again at the next start.
#include <array>
#include <set>

#include "services/store/store_database.h"

namespace hushwren {
namespace {

// The complete version-6 schema, run in order on a new file. Entry 0 (local_state) is also run
// alone for files older than version 2, so it must stay first. Every groups and members column
// after the original ones has a default, so a row given that column by an upgrade gets the same
// value a new table would.
constexpr std::array<const char*, 6> kCreateStatements = {
    "CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT NULL, name TEXT NOT "
    "NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq INTEGER NOT NULL DEFAULT 0, cursor INTEGER NOT "
    "NULL DEFAULT 0, keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch "
    "INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0, rekeyRequired INTEGER NOT NULL DEFAULT "
    "0, membershipRevision INTEGER NOT NULL DEFAULT 0, joinedAt INTEGER NOT NULL DEFAULT 0, historySince INTEGER NOT "
    "NULL DEFAULT 0)",
    "CREATE TABLE messages (storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, seq INTEGER, "
    "storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId,messageId))",
    "CREATE UNIQUE INDEX message_sequence ON messages(storageId,seq) WHERE seq IS NOT NULL",
    "CREATE TABLE invitations (storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER NOT NULL, PRIMARY "
    "KEY(storageId,inviteId))",
    "CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL, displayName "
    "TEXT NOT NULL, encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT "
    "NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0, PRIMARY "
    "KEY(storageId,deviceId))",
};

// The table name and definition are pasted into the SQL text unchanged, and the callers here pass
// only literals. SQLite accepts an added NOT NULL column only with a non-null default, and each
// definition passed here has one.
void addColumn(SqliteDatabase& db, const std::string& table, const std::string& definition) {
    db.exec("ALTER TABLE " + table + " ADD COLUMN " + definition);
}

}  // namespace

void StoreDatabase::open(const std::string& path) {
    if (db_.isOpen()) return;
    db_.watchRows("messages", [this](std::int64_t rowid) { _noteRowWritten(rowid); });
    _forgetJournal();
    db_.open(path);
    try {
        db_.transaction([&] {
            std::int64_t version = 0;
            {
                // SQLite's user_version header integer is 0 in a file that has never been stamped,
                // which is how a new file is told apart from an old one.
                auto query = db_.query("PRAGMA user_version");
                if (query.next()) version = query.integer(0);
            }
            if (version == 0) {
                createSchema();
            } else if (version < kSchemaVersion) {
                // The steps are cumulative. A version-1 file runs all four steps, a version-3 file
                // runs the membership and history upgrades, and a version-4 or version-5 file runs
                // only the history upgrade. Each of these files is then stamped 6.
                if (version < 2) db_.exec(kCreateStatements[0]);
                if (version < 3) _upgradeSecuritySchema();
                if (version < 4) _upgradeMembershipSchema();
                if (version < 6) _upgradeHistorySchema();
            } else {
                // Leaving the lambda here skips the stamp below, so a file with a higher number
                // keeps that number.
                return;  // current, or written by a newer build: left as it is
            }
            // The stamp comes after every step. If any step throws, the file keeps its old number
            // and the steps run again on the next open.
            db_.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
        });
    } catch (...) {
        db_.close();
        throw;
    }
}

void StoreDatabase::createSchema() {
    for (const char* statement : kCreateStatements) db_.exec(statement);
}

// The columns are added with no existence check, and ALTER TABLE fails on a duplicate column. This
// step therefore depends on the version check so that it runs only on files older than version 3.
void StoreDatabase::_upgradeSecuritySchema() {
    for (const char* definition : {"keyEpoch INTEGER NOT NULL DEFAULT 0", "protocolVersion INTEGER NOT NULL DEFAULT 1",
                                   "privacyEpoch INTEGER NOT NULL DEFAULT 1", "minClientBuild INTEGER NOT NULL DEFAULT 0"}) {
        addColumn(db_, "groups", definition);
    }
    for (const char* definition :
         {"encryptionPublicKey TEXT", "clientBuild INTEGER NOT NULL DEFAULT 0", "protocolVersion INTEGER NOT NULL DEFAULT 1",
          "privacyEpoch INTEGER NOT NULL DEFAULT 1", "grantedKeyEpoch INTEGER NOT NULL DEFAULT 0"}) {
        addColumn(db_, "members", definition);
    }
}

void StoreDatabase::_upgradeMembershipSchema() {
    // Like the security upgrade, this step assumes the columns are absent, which holds for files
    // older than version 4.
    db_.exec("ALTER TABLE groups ADD COLUMN rekeyRequired INTEGER NOT NULL DEFAULT 0");
    db_.exec("ALTER TABLE groups ADD COLUMN membershipRevision INTEGER NOT NULL DEFAULT 0");
}

void StoreDatabase::_upgradeHistorySchema() {
    std::set<std::string> columns;
    {
        // Column 1 of table_info's result is the column name. The names are collected so that each
        // history column is added only if missing, because this step runs on both version-4 and
        // version-5 files.
        auto query = db_.query("PRAGMA table_info(groups)");
        while (query.next()) columns.insert(query.text(1));
    }
    for (const char* name : {"joinedAt", "historySince"}) {
        if (!columns.contains(name)) {
            db_.exec(std::string("ALTER TABLE groups ADD COLUMN ") + name + " INTEGER NOT NULL DEFAULT 0");
        }
    }
}

}  // namespace hushwren
