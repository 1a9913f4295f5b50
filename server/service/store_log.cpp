// The message log, wrapped group keys and key rotations of the store.
#include "server/service/store.h"

#include "server/service/store_rows.h"

namespace hushwren::server {

// Finds one log entry by message ID within a group, or returns empty when no row matches. The
// query selects rows::kLogColumns so that rows::logEntry reads them in the order it expects. The
// static string is built once, on the first call.
std::optional<LogEntry> SqliteStore::messageById(const std::string& groupId, const std::string& messageId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kLogColumns + " FROM messages WHERE groupId = ?1 AND messageId = ?2";
    return db_.prepare(sql).bindAll(groupId, messageId).one(rows::logEntry);
}

// Stores the entry's seq, messageId, envelope and storedAt, along with the sender and the key
// epoch it was sent under, then moves the group's lastSeq to this entry's seq. The seq is used
// exactly as given: this method neither picks it nor checks it.
void SqliteStore::appendMessage(const std::string& groupId, const LogEntry& e, const std::string& senderId,
                          std::int64_t keyEpoch) {
    db_.prepare(
           "INSERT INTO messages(groupId, seq, messageId, senderId, keyEpoch, envelope, storedAt) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bindAll(groupId, e.seq, e.messageId, senderId, keyEpoch, e.envelope, e.storedAt)
        .run();
    // lastSeq is set rather than incremented, so afterwards it equals e.seq whatever it held
    // before.
    db_.prepare("UPDATE groups SET lastSeq = ?2 WHERE groupId = ?1").bindAll(groupId, e.seq).run();
}

// Returns up to limit entries of the group whose seq is strictly above after and whose storedAt is
// at or above floor, in ascending seq order. For example, with seqs 9 to 15 stored, after = 10,
// floor = 0 and limit = 3 give 11, 12 and 13. Passing the last seq returned as the next after
// continues the paging.
std::vector<LogEntry> SqliteStore::page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                                  std::int64_t limit) {
    static const std::string sql = std::string("SELECT ") + rows::kLogColumns +
                                   " FROM messages WHERE groupId = ?1 AND seq > ?2 AND storedAt >= ?3 "
                                   "ORDER BY seq LIMIT ?4";
    return db_.prepare(sql).bindAll(groupId, after, floor, limit).all(rows::logEntry);
}

// This is an upsert keyed on (groupId, keyEpoch, recipientId): a second call for the same
// recipient and epoch replaces recipientKey and wrappedKey instead of adding a row.
void SqliteStore::putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                          const std::string& recipientKey, const std::string& wrappedKey) {
    db_.prepare(
           "INSERT INTO wrapped_keys(groupId, keyEpoch, recipientId, recipientKey, wrappedKey) "
           "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(groupId, keyEpoch, recipientId) DO UPDATE SET "
           "recipientKey = ?4, wrappedKey = ?5")
        .bindAll(groupId, keyEpoch, recipientId, recipientKey, wrappedKey)
        .run();
}

// The query also matches recipientKey, so a key wrapped for a recipient's earlier key is not
// returned once the stored recipientKey differs. The result is empty when nothing matches.
std::optional<std::string> SqliteStore::wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                             const std::string& recipientId, const std::string& recipientKey) {
    return db_
        .prepare("SELECT wrappedKey FROM wrapped_keys WHERE groupId = ?1 AND keyEpoch = ?2 AND recipientId = ?3 "
                 "AND recipientKey = ?4")
        .bindAll(groupId, keyEpoch, recipientId, recipientKey)
        .one([](const Statement& s) { return s.text(0); });
}

// Returns the toEpoch and requestHash recorded under this rotation ID, or empty if none was
// recorded.
std::optional<RotationRow> SqliteStore::rotation(const std::string& groupId, const std::string& rotationId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kRotationColumns + " FROM rotations WHERE groupId = ?1 AND rotationId = ?2";
    return db_.prepare(sql).bindAll(groupId, rotationId).one(rows::rotation);
}

// This is a plain insert with no conflict clause, and now is stored as appliedAt.
void SqliteStore::recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                           const std::string& requestHash, std::int64_t now) {
    db_.prepare(
           "INSERT INTO rotations(groupId, rotationId, toEpoch, requestHash, appliedAt) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bindAll(groupId, rotationId, toEpoch, requestHash, now)
        .run();
}

}  // namespace hushwren::server
