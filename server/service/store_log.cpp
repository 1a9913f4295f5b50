// The message log, wrapped group keys and key rotations of the store.
#include "server/service/store.h"

namespace hushwren::server {

std::optional<LogEntry> Store::messageById(const std::string& groupId, const std::string& messageId) {
    return db_.prepare(
        "SELECT seq, messageId, envelope, storedAt FROM messages WHERE groupId = ?1 AND messageId = ?2")
        .bind(1, groupId).bind(2, messageId)
        .one([](const Statement& s) { return LogEntry{s.integer(0), s.text(1), s.text(2), s.integer(3)}; });
}

void Store::appendMessage(const std::string& groupId, const LogEntry& e, const std::string& senderId,
                          std::int64_t keyEpoch) {
    db_.prepare(
           "INSERT INTO messages(groupId, seq, messageId, senderId, keyEpoch, envelope, storedAt) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, groupId)
        .bind(2, e.seq)
        .bind(3, e.messageId)
        .bind(4, senderId)
        .bind(5, keyEpoch)
        .bind(6, e.envelope)
        .bind(7, e.storedAt)
        .run();
    db_.prepare("UPDATE groups SET lastSeq = ?2 WHERE groupId = ?1").bind(1, groupId).bind(2, e.seq).run();
}

std::vector<LogEntry> Store::page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                                  std::int64_t limit) {
    auto& s = db_.prepare(
        "SELECT seq, messageId, envelope, storedAt FROM messages "
        "WHERE groupId = ?1 AND seq > ?2 AND storedAt >= ?3 ORDER BY seq LIMIT ?4");
    s.bind(1, groupId).bind(2, after).bind(3, floor).bind(4, limit);
    std::vector<LogEntry> entries;
    while (s.step()) entries.push_back({s.integer(0), s.text(1), s.text(2), s.integer(3)});
    return entries;
}

void Store::putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                          const std::string& recipientKey, const std::string& wrappedKey) {
    db_.prepare(
           "INSERT INTO wrapped_keys(groupId, keyEpoch, recipientId, recipientKey, wrappedKey) "
           "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(groupId, keyEpoch, recipientId) DO UPDATE SET "
           "recipientKey = ?4, wrappedKey = ?5")
        .bind(1, groupId)
        .bind(2, keyEpoch)
        .bind(3, recipientId)
        .bind(4, recipientKey)
        .bind(5, wrappedKey)
        .run();
}

std::optional<std::string> Store::wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                             const std::string& recipientId, const std::string& recipientKey) {
    return db_.prepare(
        "SELECT wrappedKey FROM wrapped_keys WHERE groupId = ?1 AND keyEpoch = ?2 AND recipientId = ?3 "
        "AND recipientKey = ?4")
        .bind(1, groupId).bind(2, keyEpoch).bind(3, recipientId).bind(4, recipientKey)
        .one([](const Statement& s) { return s.text(0); });
}

std::optional<RotationRow> Store::rotation(const std::string& groupId, const std::string& rotationId) {
    return db_.prepare("SELECT toEpoch, requestHash FROM rotations WHERE groupId = ?1 AND rotationId = ?2")
        .bind(1, groupId).bind(2, rotationId)
        .one([](const Statement& s) { return RotationRow{s.integer(0), s.text(1)}; });
}

void Store::recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                           const std::string& requestHash, std::int64_t now) {
    db_.prepare(
           "INSERT INTO rotations(groupId, rotationId, toEpoch, requestHash, appliedAt) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, groupId)
        .bind(2, rotationId)
        .bind(3, toEpoch)
        .bind(4, requestHash)
        .bind(5, now)
        .run();
}

}  // namespace hushwren::server
