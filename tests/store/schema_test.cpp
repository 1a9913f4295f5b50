// The database file: a new file holds exactly the six schema statements at version 6, and every
// older layout upgrades to the same tables while keeping its rows.
#include <array>

#include "services/store/store_database.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

std::int64_t userVersion(SqliteDatabase& db) {
    auto query = db.query("PRAGMA user_version");
    return query.next() ? query.integer(0) : -1;
}

// Every column of every table: name, type, not-null flag, default and key position.
std::string tableLayout(SqliteDatabase& db) {
    std::string layout;
    // All five tables are read in a fixed order, so two files compare equal only if each table has
    // the same columns in the same positions.
    for (const char* table : {"local_state", "groups", "messages", "invitations", "members"}) {
        auto query = db.query(std::string("PRAGMA table_info(") + table + ")");
        layout += std::string(table) + ":";
        while (query.next()) {
            // table_info columns 1 to 5 are name, type, not-null flag, default and primary-key
            // position. A column with no default prints "-", so "no default" and an empty default
            // stay apart.
            layout += query.text(1) + " " + query.text(2) + " " + std::to_string(query.integer(3)) + " " +
                      query.optionalText(4).value_or("-") + " " + std::to_string(query.integer(5)) + ",";
        }
        layout += "\n";
    }
    // The partial unique index on (storageId, seq) is compared by its SQL text, since table_info
    // does not describe indexes.
    auto index = db.query("SELECT sql FROM sqlite_master WHERE name='message_sequence'");
    if (index.next()) layout += index.text(0);
    return layout;
}

// StoreDatabase creates the file. A plain SqliteDatabase then reopens it to read the version and
// the stored schema exactly as written.
TEST(Schema, NewFileHoldsExactlyTheSixStatementsAtVersionSix) {
    QTemporaryDir dir;
    const auto path = dir.filePath("vellamor-v1.db").toStdString();
    StoreDatabase store;
    store.open(path);
    // The store is closed before the second connection opens the file.
    store.close();

    SqliteDatabase db;
    db.open(path);
    EXPECT_EQ(userVersion(db), 6);
    const std::array<std::string, 6> expected = {
        "CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT NULL, name TEXT NOT "
        "NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq INTEGER NOT NULL DEFAULT 0, cursor INTEGER "
        "NOT NULL DEFAULT 0, keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, "
        "privacyEpoch INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0, rekeyRequired INTEGER "
        "NOT NULL DEFAULT 0, membershipRevision INTEGER NOT NULL DEFAULT 0, joinedAt INTEGER NOT NULL DEFAULT 0, "
        "historySince INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE messages (storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, seq "
        "INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId,messageId))",
        "CREATE UNIQUE INDEX message_sequence ON messages(storageId,seq) WHERE seq IS NOT NULL",
        "CREATE TABLE invitations (storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER NOT NULL, "
        "PRIMARY KEY(storageId,inviteId))",
        "CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL, displayName "
        "TEXT NOT NULL, encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT "
        "NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0, PRIMARY "
        "KEY(storageId,deviceId))",
    };
    // sqlite_master rows in rowid order follow creation order. SQL IS NOT NULL skips the automatic
    // primary-key indexes, which have no SQL text, so exactly six statements remain.
    auto query = db.query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    std::size_t i = 0;
    while (query.next()) {
        // Stops before an extra statement would index past the array. The check after the loop
        // catches a missing one.
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(query.text(0), expected[i++]);
    }
    EXPECT_EQ(i, expected.size());
}

struct OldLayout {
    const char* name;
    // The user_version the hand-built file is stamped with.
    int version;
    const char* groupsExtra;   // columns after cursor
    const char* membersExtra;  // columns after displayName
    // Whether the old file has the local_state table at all; version 1 has none.
    bool hasLocalState;
};
void PrintTo(const OldLayout& layout, std::ostream* os) { *os << layout.name; }

class Upgrade : public ::testing::TestWithParam<OldLayout> {};

// An old file is built by hand with the columns of its version, plus one group and one member row.
// It is opened with StoreDatabase to upgrade it. Its column layout must then match a file the
// store created fresh.
TEST_P(Upgrade, ReachesTheCurrentLayoutAndKeepsRows) {
    const auto& old = GetParam();
    QTemporaryDir dir;
    // Both files have the same name, so each gets its own subdirectory.
    const auto oldPath = dir.filePath("old/vellamor-v1.db").toStdString();
    const auto newPath = dir.filePath("new/vellamor-v1.db").toStdString();
    QDir().mkpath(dir.filePath("old"));
    QDir().mkpath(dir.filePath("new"));
    {
        SqliteDatabase db;
        db.open(oldPath);
        if (old.hasLocalState) db.exec("CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
        db.exec(std::string("CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT "
                            "NULL, name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq "
                            "INTEGER NOT NULL DEFAULT 0, cursor INTEGER NOT NULL DEFAULT 0") +
                old.groupsExtra + ")");
        db.exec("CREATE TABLE messages (storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, seq "
                "INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId,messageId))");
        db.exec("CREATE UNIQUE INDEX message_sequence ON messages(storageId,seq) WHERE seq IS NOT NULL");
        db.exec("CREATE TABLE invitations (storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER NOT "
                "NULL, PRIMARY KEY(storageId,inviteId))");
        db.exec(std::string("CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT "
                            "NULL, displayName TEXT NOT NULL") +
                old.membersExtra + ", PRIMARY KEY(storageId,deviceId))");
        // The group row sets lastSeq 9 and cursor 8, which must survive the upgrade. The member
        // row fills only the oldest columns, so later columns take their defaults.
        db.exec("INSERT INTO groups(storageId,groupId,server,name,ownerId,createdAt,lastSeq,cursor) VALUES "
                "('https://a.example|g1','g1','https://a.example','Old','owner',5,9,8)");
        db.exec("INSERT INTO members(storageId,deviceId,publicKey,displayName) VALUES "
                "('https://a.example|g1','dev','pk','临时·ABCDEF')");
        // The version is stamped last, after all tables and rows exist.
        db.exec("PRAGMA user_version=" + std::to_string(old.version));
    }

    StoreDatabase upgraded;
    upgraded.open(oldPath);
    StoreDatabase fresh;
    fresh.open(newPath);
    EXPECT_EQ(userVersion(upgraded.connection()), 6);
    EXPECT_EQ(tableLayout(upgraded.connection()), tableLayout(fresh.connection()));

    const auto groups = upgraded.groups("https://a.example");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "Old");
    EXPECT_EQ(groups[0].lastSeq, 9);
    // For the version-1 file the column was added by the upgrade, so the row gets the default 1.
    EXPECT_EQ(groups[0].protocolVersion, 1);
    EXPECT_EQ(upgraded.cursor(groups[0]), 8);
    const auto members = upgraded.members(groups[0]);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].privacyEpoch, 1);

    // A second open of the upgraded file changes nothing and fails nothing.
    upgraded.close();
    upgraded.open(oldPath);
    EXPECT_EQ(userVersion(upgraded.connection()), 6);
}

// Version 1 has none of the later columns and no local_state. The two version-5 files differ: one
// lacks historySince. So the upgrade must reach the same layout from either shape of a version-5
// file.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Upgrade,
    ::testing::Values(
        OldLayout{"version1", 1, "", "", false},
        OldLayout{"version3", 3,
                  ", keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch "
                  "INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0",
                  ", encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL "
                  "DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0",
                  true},
        OldLayout{"version5WithHistoryColumns", 5,
                  ", keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch "
                  "INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0, rekeyRequired INTEGER NOT "
                  "NULL DEFAULT 0, membershipRevision INTEGER NOT NULL DEFAULT 0, joinedAt INTEGER NOT NULL DEFAULT "
                  "0, historySince INTEGER NOT NULL DEFAULT 0",
                  ", encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL "
                  "DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0",
                  true},
        OldLayout{"version5WithJoinedAtOnly", 5,
                  ", keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch "
                  "INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0, rekeyRequired INTEGER NOT "
                  "NULL DEFAULT 0, membershipRevision INTEGER NOT NULL DEFAULT 0, joinedAt INTEGER NOT NULL DEFAULT 0",
                  ", encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL "
                  "DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The groups table here already holds minClientBuild, and opening the file throws SqliteError.
TEST(Schema, FailedUpgradeLeavesTheFileAtItsOldVersion) {
    // A version-2 file whose groups table already has keyEpoch: the security upgrade fails half
    // way, and nothing of it may remain.
    QTemporaryDir dir;
    const auto path = dir.filePath("vellamor-v1.db").toStdString();
    {
        SqliteDatabase db;
        db.open(path);
        db.exec("CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
        db.exec("CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT NULL, name "
                "TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq INTEGER NOT NULL DEFAULT 0, "
                "cursor INTEGER NOT NULL DEFAULT 0, minClientBuild INTEGER NOT NULL DEFAULT 0)");
        db.exec("CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL, "
                "displayName TEXT NOT NULL, PRIMARY KEY(storageId,deviceId))");
        db.exec("PRAGMA user_version=2");
    }
    StoreDatabase store;
    // A failed open leaves the store closed.
    EXPECT_THROW(store.open(path), SqliteError);
    EXPECT_FALSE(store.isOpen());
    // A fresh raw connection reads what is on disk: still version 2, and no keyEpoch column in
    // groups. So nothing of the failed upgrade persisted.
    SqliteDatabase db;
    db.open(path);
    EXPECT_EQ(userVersion(db), 2);
    auto query = db.query("SELECT COUNT(*) FROM pragma_table_info('groups') WHERE name='keyEpoch'");
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.integer(0), 0);
}

}  // namespace
}  // namespace hushwren::test
