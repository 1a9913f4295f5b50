/*
 * Turns the current result row of a statement into the store's record types, with one reader per
 * record. Each reader takes columns by position, in the order of the matching column list in
 * store_rows.h.
 */
#include "server/service/store_rows.h"

namespace hushwren::server::rows {

// Reads seven columns starting at first, so the device columns can follow other columns in a
// joined row. encryptionPublicKey is read as optional text.
DeviceRow device(const Statement& s, int first) {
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

// Reads eight columns from first on, matching kMembershipColumnCount. active is true for any
// non-zero integer, and leaveId is optional.
MembershipRow membership(const Statement& s, int first) {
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

// Always starts at column 0 and reads the thirteen columns in kGroupColumns order. rekeyRequired
// and closed map any non-zero value to true.
GroupRow group(const Statement& s) {
    GroupRow g;
    g.groupId = s.text(0);
    g.name = s.text(1);
    g.ownerId = s.text(2);
    g.createdAt = s.integer(3);
    g.lastSeq = s.integer(4);
    g.keyEpoch = s.integer(5);
    g.protocolVersion = s.integer(6);
    g.privacyEpoch = s.integer(7);
    g.minClientBuild = s.integer(8);
    g.rekeyRequired = s.integer(9) != 0;
    g.membershipRevision = s.integer(10);
    g.closed = s.integer(11) != 0;
    g.mediaBytes = s.integer(12);
    return g;
}

// Aggregate initialisation fills InviteRow's members in declaration order, so that order has to
// follow kInviteColumns. revoked comes from column 8 as a non-zero test.
InviteRow invite(const Statement& s) {
    return InviteRow{s.text(0),    s.text(1),    s.text(2),    s.text(3),          s.integer(4),
                     s.integer(5), s.integer(6), s.integer(7), s.integer(8) != 0};
}

InviteCodeRow inviteCode(const Statement& s) { return InviteCodeRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)}; }

// ciphertext is read as a blob, while every other column here is read as text or integer.
MediaRow media(const Statement& s) { return MediaRow{s.text(0), s.text(1), s.integer(2), s.blob(3)}; }

LogEntry logEntry(const Statement& s) { return LogEntry{s.integer(0), s.text(1), s.text(2), s.integer(3)}; }

RotationRow rotation(const Statement& s) { return RotationRow{s.integer(0), s.text(1)}; }

}  // namespace hushwren::server::rows
