// Groups, their members and the invitations this device created. A group's row never goes back:
// the upsert keeps the newer of two copies field by field, and a deleted group's summaries are
// ignored unless a rejoin of it is in progress.
#include <sqlite3.h>

#include "core/errors.h"
#include "services/store/store_database.h"

namespace hushwren {
namespace {

// A result row as a JSON object keyed by column name, for the record readers.
Json rowObject(const Query& query) {
    // Each column is read by the type SQLite reports for this row, so INTEGER stays a JSON
    // integer, REAL a number and NULL a null. Anything else, TEXT or BLOB, becomes a string for
    // Group::fromJson and Member::fromJson.
    Json row = Json::object();
    for (int i = 0; i < query.columnCount(); ++i) {
        switch (query.columnType(i)) {
        case SQLITE_INTEGER:
            row[query.columnName(i)] = query.integer(i);
            break;
        case SQLITE_NULL:
            row[query.columnName(i)] = nullptr;
            break;
        case SQLITE_FLOAT:
            row[query.columnName(i)] = query.real(i);
            break;
        default:
            row[query.columnName(i)] = query.text(i);
            break;
        }
    }
    return row;
}

// A new storageId is inserted with cursor 0. On conflict, name, ownerId, keyEpoch, rekeyRequired
// and membershipRevision take the incoming values only when both its keyEpoch and its
// membershipRevision are at least the stored ones. For example, stored (epoch 3, revision 5)
// against incoming (4, 4) keeps all five stored values. lastSeq, joinedAt, historySince,
// protocolVersion, privacyEpoch and minClientBuild each keep the larger value, and cursor is left
// untouched on conflict.
constexpr const char* kSaveGroupSql =
    "INSERT INTO groups(storageId,groupId,server,name,ownerId,createdAt,lastSeq,cursor,keyEpoch,protocolVersion,"
    "privacyEpoch,minClientBuild,rekeyRequired,membershipRevision,joinedAt,historySince) VALUES "
    "(?,?,?,?,?,?,?,0,?,?,?,?,?,?,?,?) ON CONFLICT(storageId) DO UPDATE SET name=CASE WHEN "
    "excluded.keyEpoch>=groups.keyEpoch AND excluded.membershipRevision>=groups.membershipRevision THEN "
    "excluded.name ELSE groups.name END,ownerId=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
    "excluded.membershipRevision>=groups.membershipRevision THEN excluded.ownerId ELSE groups.ownerId "
    "END,lastSeq=MAX(groups.lastSeq,excluded.lastSeq),keyEpoch=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
    "excluded.membershipRevision>=groups.membershipRevision THEN excluded.keyEpoch ELSE groups.keyEpoch "
    "END,rekeyRequired=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
    "excluded.membershipRevision>=groups.membershipRevision THEN excluded.rekeyRequired ELSE groups.rekeyRequired "
    "END,membershipRevision=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
    "excluded.membershipRevision>=groups.membershipRevision THEN excluded.membershipRevision ELSE "
    "groups.membershipRevision END,joinedAt=MAX(groups.joinedAt,excluded.joinedAt),historySince=MAX(groups."
    "historySince,excluded.historySince),protocolVersion=MAX(groups.protocolVersion,excluded.protocolVersion),"
    "privacyEpoch=MAX(groups.privacyEpoch,excluded.privacyEpoch),minClientBuild=MAX(groups.minClientBuild,excluded."
    "minClientBuild)";

}  // namespace

void StoreDatabase::requireOpen() const {
    // Every method in this file calls this first, so use before open() or after close() fails with
    // StateError instead of reaching SQLite.
    if (!db_.isOpen()) throw StateError("本机数据库尚未打开");
}

std::vector<Group> StoreDatabase::groups(const std::string& server) {
    requireOpen();
    // Newest group first by creation time.
    auto query = db_.query("SELECT * FROM groups WHERE server=? ORDER BY createdAt DESC");
    query.with(server);
    std::vector<Group> result;
    while (query.next()) result.push_back(Group::fromJson(rowObject(query), server));
    return result;
}

void StoreDatabase::saveGroup(const Group& group) {
    requireOpen();
    db_.transaction([&] {
        // allowRejoin is true here, so a deleted group is still saved while its rejoin is in
        // progress. Otherwise the transaction commits without writing.
        if (_isDeleted(group, true)) return;
        db_.query(kSaveGroupSql)
            .with(group.storageId(), group.groupId, group.server, group.name, group.ownerId, group.createdAt,
                  group.lastSeq, group.keyEpoch, group.protocolVersion, group.privacyEpoch, group.minClientBuild,
                  std::int64_t{group.rekeyRequired ? 1 : 0}, group.membershipRevision, group.joinedAt,
                  group.historySince)
            .run();
    });
}

std::vector<Member> StoreDatabase::members(const Group& group) {
    requireOpen();
    auto query = db_.query(
        "SELECT deviceId,publicKey,displayName,encryptionPublicKey,clientBuild,protocolVersion,privacyEpoch,"
        "grantedKeyEpoch FROM members WHERE storageId=? ORDER BY rowid");
    query.with(group.storageId());
    std::vector<Member> result;
    while (query.next()) result.push_back(Member::fromJson(rowObject(query)));
    return result;
}

void StoreDatabase::saveMembers(const Group& group, const std::vector<Member>& members,
                                const std::string& ownDeviceId) {
    requireOpen();
    db_.transaction([&] {
        // Unlike saveGroup, no rejoin exception is passed, so members of a group that counts as
        // deleted are not written.
        if (_isDeleted(group)) return;
        for (const auto& member : members) {
            // INSERT OR REPLACE replaces any earlier row that conflicts with this one instead of
            // failing, so saving the same list twice does not throw.
            auto query = db_.query(
                "INSERT OR REPLACE INTO members(storageId,deviceId,publicKey,displayName,encryptionPublicKey,"
                "clientBuild,protocolVersion,privacyEpoch,grantedKeyEpoch) VALUES (?,?,?,?,?,?,?,?,?)");
            // with() binds ?1 to ?4, and the rest are bound by index below. The device's own row
            // gets the fixed anonymous name in place of its display name.
            query.with(group.storageId(), member.deviceId, member.publicKey,
                       member.deviceId == ownDeviceId ? std::string(kAnonymousMemberName) : member.displayName);
            // Bound by hand because bind has an optional overload only for integers; an absent key
            // becomes NULL.
            if (member.encryptionPublicKey) {
                query.bind(5, *member.encryptionPublicKey);
            } else {
                query.bind(5, nullptr);
            }
            query.bind(6, member.clientBuild).bind(7, member.protocolVersion).bind(8, member.privacyEpoch);
            query.bind(9, member.grantedKeyEpoch);
            query.run();
        }
    });
}

std::int64_t StoreDatabase::cursor(const Group& group) {
    requireOpen();
    auto query = db_.query("SELECT cursor FROM groups WHERE storageId=?");
    query.with(group.storageId());
    // No row means this group was never saved here.
    if (!query.next()) throw StateError("找不到此聊天空间的本机记录");
    return query.integer(0);
}

bool StoreDatabase::hasChatData() {
    requireOpen();
    // SQLite yields 1 or 0 for an OR of two EXISTS, so the comparison with 1 is exact.
    auto query = db_.query("SELECT EXISTS(SELECT 1 FROM groups) OR EXISTS(SELECT 1 FROM messages) AS present");
    return query.next() && query.integer(0) == 1;
}

std::vector<Invitation> StoreDatabase::invitations(const Group& group) {
    requireOpen();
    auto query = db_.query("SELECT inviteId,expiresAt FROM invitations WHERE storageId=? ORDER BY expiresAt DESC");
    query.with(group.storageId());
    std::vector<Invitation> result;
    while (query.next()) result.push_back({query.text(0), query.integer(1)});
    return result;
}

void StoreDatabase::addInvite(const Group& group, const std::string& inviteId, std::int64_t expiresAt) {
    requireOpen();
    db_.transaction([&] {
        // Checked inside the transaction, so the membership check and the insert see the same
        // state of the file.
        _requireCurrentMembership(group);
        db_.query("INSERT INTO invitations(storageId,inviteId,expiresAt) VALUES (?,?,?)")
            .with(group.storageId(), inviteId, expiresAt)
            .run();
    });
}

void StoreDatabase::deleteInvite(const Group& group, const std::string& inviteId) {
    requireOpen();
    // Runs with no membership check and no transaction, so an invitation can be deleted after
    // leaving. An id that is not there changes nothing.
    db_.query("DELETE FROM invitations WHERE storageId=? AND inviteId=?").with(group.storageId(), inviteId).run();
}

}  // namespace hushwren
