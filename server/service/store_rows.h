// How the store reads its records from result rows: one reader per record, each with the column
// list it expects (in that order, from the column given as `first` on), so that every query of a
// record selects the same columns and reads them the same way.
#pragma once

#include "server/service/database.h"
#include "server/service/store.h"

namespace hushwren::server::rows {

inline constexpr const char* kDeviceColumns =
    "d.deviceId, d.publicKey, d.displayName, d.encryptionPublicKey, d.clientBuild, d.protocolVersion, "
    "d.privacyEpoch";
DeviceRow device(const Statement& s, int first = 0);

inline constexpr const char* kMembershipColumns =
    "m.groupId, m.deviceId, m.active, m.joinedAt, m.historySince, m.grantedKeyEpoch, m.ackedSeq, m.leaveId";
inline constexpr int kMembershipColumnCount = 8;
MembershipRow membership(const Statement& s, int first = 0);

// Also the column order of the groups table, which inserting and updating bind as ?1 … ?13.
inline constexpr const char* kGroupColumns =
    "groupId, name, ownerId, createdAt, lastSeq, keyEpoch, protocolVersion, privacyEpoch, minClientBuild, "
    "rekeyRequired, membershipRevision, closed, mediaBytes";
GroupRow group(const Statement& s);

inline constexpr const char* kInviteColumns =
    "groupId, inviteId, creatorId, secretHash, expiresAt, maxUses, uses, keyEpoch, revoked";
InviteRow invite(const Statement& s);

inline constexpr const char* kInviteCodeColumns = "lookupHash, groupId, inviteId, nonce, ciphertext";
InviteCodeRow inviteCode(const Statement& s);

inline constexpr const char* kMediaColumns = "mediaId, sha256, size, ciphertext";
MediaRow media(const Statement& s);

inline constexpr const char* kLogColumns = "seq, messageId, envelope, storedAt";
LogEntry logEntry(const Statement& s);

inline constexpr const char* kRotationColumns = "toEpoch, requestHash";
RotationRow rotation(const Statement& s);

}  // namespace hushwren::server::rows
