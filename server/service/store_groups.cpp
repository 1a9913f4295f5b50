// Devices, groups and memberships of the store.
#include "server/service/store.h"

namespace hushwren::server {
namespace {

DeviceRow readDevice(const Statement& s, int first) {
    DeviceRow d;
    d.deviceId = s.text(first);
    d.publicKey = s.text(first + 1);
    d.displayName = s.text(first + 2);
    d.encryptionPublicKey = s.optionalText(first + 3);
    d.clientBuild = s.integer(first + 4);
    d.protocolVersion = s.integer(first + 5);
    d.privacyEpoch = s.integer(first + 6);
    return d;
}

MembershipRow readMembership(const Statement& s, int first) {
    MembershipRow m;
    m.groupId = s.text(first);
    m.deviceId = s.text(first + 1);
    m.active = s.integer(first + 2) != 0;
    m.joinedAt = s.integer(first + 3);
    m.historySince = s.integer(first + 4);
    m.grantedKeyEpoch = s.integer(first + 5);
    m.ackedSeq = s.integer(first + 6);
    m.leaveId = s.optionalText(first + 7);
    return m;
}

constexpr const char* kDeviceColumns =
    "d.deviceId, d.publicKey, d.displayName, d.encryptionPublicKey, d.clientBuild, d.protocolVersion, "
    "d.privacyEpoch";
constexpr const char* kMembershipColumns =
    "m.groupId, m.deviceId, m.active, m.joinedAt, m.historySince, m.grantedKeyEpoch, m.ackedSeq, m.leaveId";

// Binds every column of a group row by the column order of the groups table: ?1 groupId … ?13
// mediaBytes. An update that leaves createdAt (?4) alone simply does not use that slot.
Statement& bindGroup(Statement& s, const GroupRow& g) {
    return s.bind(1, g.groupId)
        .bind(2, g.name)
        .bind(3, g.ownerId)
        .bind(4, g.createdAt)
        .bind(5, g.lastSeq)
        .bind(6, g.keyEpoch)
        .bind(7, g.protocolVersion)
        .bind(8, g.privacyEpoch)
        .bind(9, g.minClientBuild)
        .bind(10, std::int64_t{g.rekeyRequired})
        .bind(11, g.membershipRevision)
        .bind(12, std::int64_t{g.closed})
        .bind(13, g.mediaBytes);
}

}  // namespace

std::optional<DeviceRow> Store::device(const std::string& deviceId) {
    static const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices d WHERE d.deviceId = ?1";
    return db_.prepare(sql)
        .bind(1, deviceId)
        .one([](const Statement& s) { return readDevice(s, 0); });
}

void Store::noteDeviceHeaders(const DeviceRow& h) {
    db_.prepare(
           "INSERT INTO devices(deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, "
           "protocolVersion, privacyEpoch) VALUES(?1, ?2, '', NULL, ?3, ?4, ?5) "
           "ON CONFLICT(deviceId) DO UPDATE SET clientBuild = ?3, protocolVersion = ?4, privacyEpoch = ?5")
        .bind(1, h.deviceId)
        .bind(2, h.publicKey)
        .bind(3, h.clientBuild)
        .bind(4, h.protocolVersion)
        .bind(5, h.privacyEpoch)
        .run();
}

bool Store::enrollDevice(const std::string& deviceId, const std::string& displayName,
                         const std::optional<std::string>& encryptionPublicKey) {
    const auto before = device(deviceId);
    db_.prepare("UPDATE devices SET displayName = ?2, encryptionPublicKey = ?3 WHERE deviceId = ?1")
        .bind(1, deviceId)
        .bind(2, displayName)
        .bind(3, encryptionPublicKey)
        .run();
    return before && before->encryptionPublicKey != encryptionPublicKey;
}

std::vector<std::string> Store::activeGroupIdsOf(const std::string& deviceId) {
    auto& s = db_.prepare(
        "SELECT m.groupId FROM memberships m JOIN groups g ON g.groupId = m.groupId "
        "WHERE m.deviceId = ?1 AND m.active = 1 AND g.closed = 0 ORDER BY m.joinedAt, m.groupId");
    s.bind(1, deviceId);
    std::vector<std::string> ids;
    while (s.step()) ids.push_back(s.text(0));
    return ids;
}

std::optional<GroupRow> Store::group(const std::string& groupId) {
    auto& s = db_.prepare(
        "SELECT groupId, name, ownerId, createdAt, lastSeq, keyEpoch, protocolVersion, privacyEpoch, "
        "minClientBuild, rekeyRequired, membershipRevision, closed, mediaBytes FROM groups WHERE groupId = ?1");
    return s.bind(1, groupId).one([](const Statement& row) {
        GroupRow g;
        g.groupId = row.text(0);
        g.name = row.text(1);
        g.ownerId = row.text(2);
        g.createdAt = row.integer(3);
        g.lastSeq = row.integer(4);
        g.keyEpoch = row.integer(5);
        g.protocolVersion = row.integer(6);
        g.privacyEpoch = row.integer(7);
        g.minClientBuild = row.integer(8);
        g.rekeyRequired = row.integer(9) != 0;
        g.membershipRevision = row.integer(10);
        g.closed = row.integer(11) != 0;
        g.mediaBytes = row.integer(12);
        return g;
    });
}

void Store::insertGroup(const GroupRow& g) {
    bindGroup(db_.prepare("INSERT INTO groups(groupId, name, ownerId, createdAt, lastSeq, keyEpoch, protocolVersion, "
                          "privacyEpoch, minClientBuild, rekeyRequired, membershipRevision, closed, mediaBytes) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
              g)
        .run();
}

void Store::updateGroup(const GroupRow& g) {
    bindGroup(db_.prepare("UPDATE groups SET name = ?2, ownerId = ?3, lastSeq = ?5, keyEpoch = ?6, "
                          "protocolVersion = ?7, privacyEpoch = ?8, minClientBuild = ?9, rekeyRequired = ?10, "
                          "membershipRevision = ?11, closed = ?12, mediaBytes = ?13 WHERE groupId = ?1"),
              g)
        .run();
}

std::optional<MembershipRow> Store::membership(const std::string& groupId, const std::string& deviceId) {
    static const std::string sql =
        std::string("SELECT ") + kMembershipColumns + " FROM memberships m WHERE m.groupId = ?1 AND m.deviceId = ?2";
    return db_.prepare(sql)
        .bind(1, groupId).bind(2, deviceId)
        .one([](const Statement& s) { return readMembership(s, 0); });
}

void Store::upsertMembership(const MembershipRow& m) {
    db_.prepare(
           "INSERT INTO memberships(groupId, deviceId, active, joinedAt, historySince, grantedKeyEpoch, ackedSeq, "
           "leaveId) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(groupId, deviceId) DO UPDATE SET "
           "active = ?3, joinedAt = ?4, historySince = ?5, grantedKeyEpoch = ?6, ackedSeq = ?7, leaveId = ?8")
        .bind(1, m.groupId)
        .bind(2, m.deviceId)
        .bind(3, std::int64_t{m.active})
        .bind(4, m.joinedAt)
        .bind(5, m.historySince)
        .bind(6, m.grantedKeyEpoch)
        .bind(7, m.ackedSeq)
        .bind(8, m.leaveId)
        .run();
}

std::vector<MemberView> Store::activeMembers(const std::string& groupId) {
    static const std::string sql = std::string("SELECT ") + kMembershipColumns + ", " + kDeviceColumns +
                                   " FROM memberships m JOIN devices d ON d.deviceId = m.deviceId "
                                   "WHERE m.groupId = ?1 AND m.active = 1 ORDER BY m.joinedAt, m.deviceId";
    auto& s = db_.prepare(sql);
    s.bind(1, groupId);
    std::vector<MemberView> members;
    while (s.step()) members.push_back({readMembership(s, 0), readDevice(s, 8)});
    return members;
}

std::int64_t Store::activeMemberCount(const std::string& groupId) {
    auto& s = db_.prepare("SELECT COUNT(*) FROM memberships WHERE groupId = ?1 AND active = 1");
    s.bind(1, groupId);
    s.step();
    const auto count = s.integer(0);
    s.reset();
    return count;
}

void Store::resetGrantsOf(const std::string& deviceId) {
    db_.prepare("UPDATE memberships SET grantedKeyEpoch = 0 WHERE deviceId = ?1").bind(1, deviceId).run();
}

}  // namespace hushwren::server
