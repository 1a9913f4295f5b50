// Invites, short invite codes and voice media of the store.
#include "server/service/store.h"

#include "server/service/store_rows.h"

namespace hushwren::server {

std::optional<InviteRow> SqliteStore::invite(const std::string& groupId, const std::string& inviteId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kInviteColumns + " FROM invites WHERE groupId = ?1 AND inviteId = ?2";
    return db_.prepare(sql).bindAll(groupId, inviteId).one(rows::invite);
}

// createdAt is not part of InviteRow; it is bound as ?10 after the nine row fields, whose order
// must match rows::kInviteColumns.
void SqliteStore::insertInvite(const InviteRow& i, std::int64_t now) {
    static const std::string sql = std::string("INSERT INTO invites(") + rows::kInviteColumns +
                                   ", createdAt) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    db_.prepare(sql)
        .bindAll(i.groupId, i.inviteId, i.creatorId, i.secretHash, i.expiresAt, i.maxUses, i.uses, i.keyEpoch,
                 i.revoked, now)
        .run();
}

// Stores the count the caller computed; nothing is incremented here.
void SqliteStore::setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) {
    db_.prepare("UPDATE invites SET uses = ?3 WHERE groupId = ?1 AND inviteId = ?2").bindAll(groupId, inviteId, uses).run();
}

void SqliteStore::revokeInvite(const std::string& groupId, const std::string& inviteId) {
    db_.prepare("UPDATE invites SET revoked = 1 WHERE groupId = ?1 AND inviteId = ?2").bindAll(groupId, inviteId).run();
}

// Strictly below: with keyEpoch 3, invites of epochs 1 and 2 are revoked and those of epoch 3 are
// kept.
void SqliteStore::revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) {
    db_.prepare("UPDATE invites SET revoked = 1 WHERE groupId = ?1 AND keyEpoch < ?2").bindAll(groupId, keyEpoch).run();
}

// Found by the hash alone; the row names the group and invite it belongs to.
std::optional<InviteCodeRow> SqliteStore::inviteCode(const std::string& lookupHash) {
    static const std::string sql =
        std::string("SELECT ") + rows::kInviteCodeColumns + " FROM invite_codes WHERE lookupHash = ?1";
    return db_.prepare(sql).bindAll(lookupHash).one(rows::inviteCode);
}

void SqliteStore::insertInviteCode(const InviteCodeRow& c, std::int64_t now) {
    static const std::string sql = std::string("INSERT INTO invite_codes(") + rows::kInviteCodeColumns +
                                   ", createdAt) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
    db_.prepare(sql).bindAll(c.lookupHash, c.groupId, c.inviteId, c.nonce, c.ciphertext, now).run();
}

std::optional<MediaRow> SqliteStore::media(const std::string& groupId, const std::string& mediaId) {
    static const std::string sql =
        std::string("SELECT ") + rows::kMediaColumns + " FROM media WHERE groupId = ?1 AND mediaId = ?2";
    return db_.prepare(sql).bindAll(groupId, mediaId).one(rows::media);
}

// The media row and the group's mediaBytes total are written by two statements that share no
// transaction opened here, so they land together only inside the caller's transaction.
void SqliteStore::insertMedia(const std::string& groupId, const MediaRow& m, const std::string& uploaderId,
                        std::int64_t now) {
    db_.prepare(
           "INSERT INTO media(groupId, mediaId, sha256, size, ciphertext, uploaderId, storedAt) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bindAll(groupId, m.mediaId, m.sha256, m.size, ByteView(m.ciphertext), uploaderId, now)
        .run();
    db_.prepare("UPDATE groups SET mediaBytes = mediaBytes + ?2 WHERE groupId = ?1").bindAll(groupId, m.size).run();
}

// The group totals are lowered before the DELETE, since their subquery sums the rows about to go.
// MAX(0, …) clamps: a total of 500 with old media of 200 and 400 becomes 0, not -100.
std::int64_t SqliteStore::deleteMediaBefore(std::int64_t cutoff) {
    Transaction tx(db_);
    db_.prepare(
           "UPDATE groups SET mediaBytes = MAX(0, mediaBytes - (SELECT COALESCE(SUM(size), 0) FROM media "
           "WHERE media.groupId = groups.groupId AND media.storedAt < ?1)) "
           "WHERE groupId IN (SELECT DISTINCT groupId FROM media WHERE storedAt < ?1)")
        .bindAll(cutoff)
        .run();
    db_.prepare("DELETE FROM media WHERE storedAt < ?1").bindAll(cutoff).run();
    // Read right after the DELETE, so it counts the deleted media rows rather than the updated
    // groups.
    const auto deleted = db_.changes();
    tx.commit();
    return deleted;
}

}  // namespace hushwren::server
