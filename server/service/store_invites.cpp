// Invites, short invite codes and voice media of the store.
#include "server/service/store.h"

namespace hushwren::server {

std::optional<InviteRow> Store::invite(const std::string& groupId, const std::string& inviteId) {
    auto& s = db_.prepare(
        "SELECT groupId, inviteId, creatorId, secretHash, expiresAt, maxUses, uses, keyEpoch, revoked "
        "FROM invites WHERE groupId = ?1 AND inviteId = ?2");
    return s.bind(1, groupId).bind(2, inviteId).one([](const Statement& row) {
        return InviteRow{row.text(0),    row.text(1),    row.text(2),    row.text(3),          row.integer(4),
                         row.integer(5), row.integer(6), row.integer(7), row.integer(8) != 0};
    });
}

void Store::insertInvite(const InviteRow& i, std::int64_t now) {
    db_.prepare(
           "INSERT INTO invites(groupId, inviteId, creatorId, secretHash, expiresAt, maxUses, uses, keyEpoch, "
           "revoked, createdAt) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
        .bind(1, i.groupId)
        .bind(2, i.inviteId)
        .bind(3, i.creatorId)
        .bind(4, i.secretHash)
        .bind(5, i.expiresAt)
        .bind(6, i.maxUses)
        .bind(7, i.uses)
        .bind(8, i.keyEpoch)
        .bind(9, std::int64_t{i.revoked})
        .bind(10, now)
        .run();
}

void Store::setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) {
    db_.prepare("UPDATE invites SET uses = ?3 WHERE groupId = ?1 AND inviteId = ?2")
        .bind(1, groupId)
        .bind(2, inviteId)
        .bind(3, uses)
        .run();
}

void Store::revokeInvite(const std::string& groupId, const std::string& inviteId) {
    db_.prepare("UPDATE invites SET revoked = 1 WHERE groupId = ?1 AND inviteId = ?2")
        .bind(1, groupId)
        .bind(2, inviteId)
        .run();
}

void Store::revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) {
    db_.prepare("UPDATE invites SET revoked = 1 WHERE groupId = ?1 AND keyEpoch < ?2")
        .bind(1, groupId)
        .bind(2, keyEpoch)
        .run();
}

std::optional<InviteCodeRow> Store::inviteCode(const std::string& lookupHash) {
    return db_.prepare(
        "SELECT lookupHash, groupId, inviteId, nonce, ciphertext FROM invite_codes WHERE lookupHash = ?1")
        .bind(1, lookupHash)
        .one([](const Statement& s) { return InviteCodeRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)}; });
}

void Store::insertInviteCode(const InviteCodeRow& c, std::int64_t now) {
    db_.prepare(
           "INSERT INTO invite_codes(lookupHash, groupId, inviteId, nonce, ciphertext, createdAt) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, c.lookupHash)
        .bind(2, c.groupId)
        .bind(3, c.inviteId)
        .bind(4, c.nonce)
        .bind(5, c.ciphertext)
        .bind(6, now)
        .run();
}

std::optional<MediaRow> Store::media(const std::string& groupId, const std::string& mediaId) {
    return db_.prepare("SELECT mediaId, sha256, size, ciphertext FROM media WHERE groupId = ?1 AND mediaId = ?2")
        .bind(1, groupId).bind(2, mediaId)
        .one([](const Statement& s) { return MediaRow{s.text(0), s.text(1), s.integer(2), s.blob(3)}; });
}

void Store::insertMedia(const std::string& groupId, const MediaRow& m, const std::string& uploaderId,
                        std::int64_t now) {
    db_.prepare(
           "INSERT INTO media(groupId, mediaId, sha256, size, ciphertext, uploaderId, storedAt) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, groupId)
        .bind(2, m.mediaId)
        .bind(3, m.sha256)
        .bind(4, m.size)
        .bind(5, ByteView(m.ciphertext))
        .bind(6, uploaderId)
        .bind(7, now)
        .run();
    db_.prepare("UPDATE groups SET mediaBytes = mediaBytes + ?2 WHERE groupId = ?1")
        .bind(1, groupId)
        .bind(2, m.size)
        .run();
}

std::int64_t Store::deleteMediaBefore(std::int64_t cutoff) {
    Transaction tx(db_);
    db_.prepare(
           "UPDATE groups SET mediaBytes = MAX(0, mediaBytes - (SELECT COALESCE(SUM(size), 0) FROM media "
           "WHERE media.groupId = groups.groupId AND media.storedAt < ?1)) "
           "WHERE groupId IN (SELECT DISTINCT groupId FROM media WHERE storedAt < ?1)")
        .bind(1, cutoff)
        .run();
    db_.prepare("DELETE FROM media WHERE storedAt < ?1").bind(1, cutoff).run();
    const auto deleted = db_.changes();
    tx.commit();
    return deleted;
}

}  // namespace hushwren::server
