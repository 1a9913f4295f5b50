// Devices, groups and memberships of the store.
#include "server/service/store.h"

#include "server/service/store_rows.h"

namespace hushwren::server {
namespace {

// Binds every column of a group row in the table's order: ?1 groupId … ?13 mediaBytes. An update
// that leaves createdAt (?4) alone simply does not use that slot.
Statement& bindGroup(Statement& s, const GroupRow& g) {
    // insertGroup pairs these values with rows::kGroupColumns as ?1 to ?13, so that column list
    // and this argument order must stay in step.
    return s.bindAll(g.groupId, g.name, g.ownerId, g.createdAt, g.lastSeq, g.keyEpoch, g.protocolVersion,
                     g.privacyEpoch, g.minClientBuild, g.rekeyRequired, g.membershipRevision, g.closed,
                     g.mediaBytes);
}

}  // namespace

// The devices table is aliased d here as in activeMembers' join, where the same device column list
// is read.
std::optional<DeviceRow> SqliteStore::device(const std::string& deviceId) {
    static const std::string sql = std::string("SELECT ") + rows::kDeviceColumns + " FROM devices d WHERE d.deviceId = ?1";
    return db_.prepare(sql).bindAll(deviceId).one([](const Statement& s) { return rows::device(s); });
}

// First contact creates the device with an empty display name and no encryption key; later calls
// change only the three compatibility columns, never publicKey or the enrolled fields.
void SqliteStore::noteDeviceHeaders(const DeviceRow& h) {
    db_.prepare(
           "INSERT INTO devices(deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, "
           "protocolVersion, privacyEpoch) VALUES(?1, ?2, '', NULL, ?3, ?4, ?5) "
           "ON CONFLICT(deviceId) DO UPDATE SET clientBuild = ?3, protocolVersion = ?4, privacyEpoch = ?5")
        .bindAll(h.deviceId, h.publicKey, h.clientBuild, h.protocolVersion, h.privacyEpoch)
        .run();
}

// The row is read before the update; the result is true only when the device existed and its key
// differs, which includes going from none to a key or back. An unknown device updates nothing and
// returns false.
bool SqliteStore::enrollDevice(const std::string& deviceId, const std::string& displayName,
                         const std::optional<std::string>& encryptionPublicKey) {
    const auto before = device(deviceId);
    db_.prepare("UPDATE devices SET displayName = ?2, encryptionPublicKey = ?3 WHERE deviceId = ?1")
        .bindAll(deviceId, displayName, encryptionPublicKey)
        .run();
    return before && before->encryptionPublicKey != encryptionPublicKey;
}

// Closed groups are left out; joinedAt ties are ordered by groupId so repeated calls list groups
// in the same order.
std::vector<std::string> SqliteStore::activeGroupIdsOf(const std::string& deviceId) {
    return db_
        .prepare("SELECT m.groupId FROM memberships m JOIN groups g ON g.groupId = m.groupId "
                 "WHERE m.deviceId = ?1 AND m.active = 1 AND g.closed = 0 ORDER BY m.joinedAt, m.groupId")
        .bindAll(deviceId)
        .all([](const Statement& s) { return s.text(0); });
}

std::optional<GroupRow> SqliteStore::group(const std::string& groupId) {
    static const std::string sql = std::string("SELECT ") + rows::kGroupColumns + " FROM groups WHERE groupId = ?1";
    return db_.prepare(sql).bindAll(groupId).one(rows::group);
}

void SqliteStore::insertGroup(const GroupRow& g) {
    static const std::string sql = std::string("INSERT INTO groups(") + rows::kGroupColumns +
                                   ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
    bindGroup(db_.prepare(sql), g).run();
}

// A groupId with no row updates nothing and raises no error.
void SqliteStore::updateGroup(const GroupRow& g) {
    bindGroup(db_.prepare("UPDATE groups SET name = ?2, ownerId = ?3, lastSeq = ?5, keyEpoch = ?6, "
                          "protocolVersion = ?7, privacyEpoch = ?8, minClientBuild = ?9, rekeyRequired = ?10, "
                          "membershipRevision = ?11, closed = ?12, mediaBytes = ?13 WHERE groupId = ?1"),
              g)
        .run();
}

// A device that left still has its row, returned with active false; only a device that never
// joined gets nullopt.
std::optional<MembershipRow> SqliteStore::membership(const std::string& groupId, const std::string& deviceId) {
    static const std::string sql = std::string("SELECT ") + rows::kMembershipColumns +
                                   " FROM memberships m WHERE m.groupId = ?1 AND m.deviceId = ?2";
    return db_.prepare(sql).bindAll(groupId, deviceId).one([](const Statement& s) { return rows::membership(s); });
}

// Every column is overwritten on conflict, so a row without leaveId clears any earlier one.
void SqliteStore::upsertMembership(const MembershipRow& m) {
    db_.prepare(
           "INSERT INTO memberships(groupId, deviceId, active, joinedAt, historySince, grantedKeyEpoch, ackedSeq, "
           "leaveId) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(groupId, deviceId) DO UPDATE SET "
           "active = ?3, joinedAt = ?4, historySince = ?5, grantedKeyEpoch = ?6, ackedSeq = ?7, leaveId = ?8")
        .bindAll(m.groupId, m.deviceId, m.active, m.joinedAt, m.historySince, m.grantedKeyEpoch, m.ackedSeq,
                 m.leaveId)
        .run();
}

// The device columns follow the membership columns in each result row, hence the offset
// kMembershipColumnCount; joinedAt ties are ordered by deviceId.
std::vector<MemberView> SqliteStore::activeMembers(const std::string& groupId) {
    static const std::string sql = std::string("SELECT ") + rows::kMembershipColumns + ", " + rows::kDeviceColumns +
                                   " FROM memberships m JOIN devices d ON d.deviceId = m.deviceId "
                                   "WHERE m.groupId = ?1 AND m.active = 1 ORDER BY m.joinedAt, m.deviceId";
    return db_.prepare(sql).bindAll(groupId).all([](const Statement& s) {
        return MemberView{rows::membership(s), rows::device(s, rows::kMembershipColumnCount)};
    });
}

// COUNT(*) always yields one row, 0 for an unknown group, so the optional is never empty here.
std::int64_t SqliteStore::activeMemberCount(const std::string& groupId) {
    return *db_.prepare("SELECT COUNT(*) FROM memberships WHERE groupId = ?1 AND active = 1")
                .bindAll(groupId)
                .one([](const Statement& s) { return s.integer(0); });
}

// Applies to every membership of the device, active or not, across all groups.
void SqliteStore::resetGrantsOf(const std::string& deviceId) {
    db_.prepare("UPDATE memberships SET grantedKeyEpoch = 0 WHERE deviceId = ?1").bindAll(deviceId).run();
}

}  // namespace hushwren::server
