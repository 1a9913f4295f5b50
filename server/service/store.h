// Everything the service keeps: devices, groups and their memberships, the message log, wrapped
// group keys and rotations, invites and short invite codes, voice media, replay nonces and daily
// usage. One SQLite file in WAL mode; every multi-step change runs in one transaction, so a crash
// or restart never leaves a half-applied change. The store holds ciphertext, hashes and public keys
// only: it never sees a plaintext, a group key or an invite secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "server/service/database.h"

namespace hushwren::server {

struct DeviceRow {
    std::string deviceId;
    std::string publicKey;
    std::string displayName;
    std::optional<std::string> encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
};

struct GroupRow {
    std::string groupId;
    std::string name;
    std::string ownerId;
    std::int64_t createdAt = 0;
    std::int64_t lastSeq = 0;
    std::int64_t keyEpoch = 1;
    std::int64_t protocolVersion = 2;
    std::int64_t privacyEpoch = 2;
    std::int64_t minClientBuild = 12;
    bool rekeyRequired = false;
    std::int64_t membershipRevision = 0;
    bool closed = false;
    std::int64_t mediaBytes = 0;
};

struct MembershipRow {
    std::string groupId;
    std::string deviceId;
    bool active = false;
    std::int64_t joinedAt = 0;
    std::int64_t historySince = 0;
    std::int64_t grantedKeyEpoch = 0;
    std::int64_t ackedSeq = 0;
    std::optional<std::string> leaveId;  // of the latest departure
};

struct MemberView {
    MembershipRow membership;
    DeviceRow device;
};

struct LogEntry {
    std::int64_t seq = 0;
    std::string messageId;
    std::string envelope;  // the envelope JSON text as accepted
    std::int64_t storedAt = 0;
};

struct InviteRow {
    std::string groupId;
    std::string inviteId;
    std::string creatorId;
    std::string secretHash;
    std::int64_t expiresAt = 0;
    std::int64_t maxUses = 0;
    std::int64_t uses = 0;
    std::int64_t keyEpoch = 0;
    bool revoked = false;
};

struct InviteCodeRow {
    std::string lookupHash;
    std::string groupId;
    std::string inviteId;
    std::string nonce;
    std::string ciphertext;
};

struct MediaRow {
    std::string mediaId;
    std::string sha256;
    std::int64_t size = 0;
    Bytes ciphertext;
};

struct RotationRow {
    std::int64_t toEpoch = 0;
    std::string requestHash;
};

class Store {
public:
    explicit Store(const std::string& path);

    [[nodiscard]] Database& db() { return db_; }

    // Devices.
    [[nodiscard]] std::optional<DeviceRow> device(const std::string& deviceId);
    // Records the compatibility headers a device sent (creating the device on first contact).
    void noteDeviceHeaders(const DeviceRow& headers);
    // Sets the display name and encryption key; returns true when the encryption key changed.
    bool enrollDevice(const std::string& deviceId, const std::string& displayName,
                      const std::optional<std::string>& encryptionPublicKey);
    // Groups the device is an active member of.
    [[nodiscard]] std::vector<std::string> activeGroupIdsOf(const std::string& deviceId);

    // Groups and memberships.
    [[nodiscard]] std::optional<GroupRow> group(const std::string& groupId);
    void insertGroup(const GroupRow& group);
    void updateGroup(const GroupRow& group);  // every mutable column
    [[nodiscard]] std::optional<MembershipRow> membership(const std::string& groupId, const std::string& deviceId);
    void upsertMembership(const MembershipRow& membership);
    // Active members with their devices, longest-standing first.
    [[nodiscard]] std::vector<MemberView> activeMembers(const std::string& groupId);
    [[nodiscard]] std::int64_t activeMemberCount(const std::string& groupId);
    void resetGrantsOf(const std::string& deviceId);

    // The message log.
    [[nodiscard]] std::optional<LogEntry> messageById(const std::string& groupId, const std::string& messageId);
    void appendMessage(const std::string& groupId, const LogEntry& entry, const std::string& senderId,
                       std::int64_t keyEpoch);
    // Entries after `after` stored at or after `floor`, in order, at most `limit`.
    [[nodiscard]] std::vector<LogEntry> page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                                             std::int64_t limit);

    // Wrapped keys and rotations.
    void putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                       const std::string& recipientKey, const std::string& wrappedKey);
    [[nodiscard]] std::optional<std::string> wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                                        const std::string& recipientId,
                                                        const std::string& recipientKey);
    [[nodiscard]] std::optional<RotationRow> rotation(const std::string& groupId, const std::string& rotationId);
    void recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                        const std::string& requestHash, std::int64_t now);

    // Invites and short codes.
    [[nodiscard]] std::optional<InviteRow> invite(const std::string& groupId, const std::string& inviteId);
    void insertInvite(const InviteRow& invite, std::int64_t now);
    void setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses);
    void revokeInvite(const std::string& groupId, const std::string& inviteId);
    void revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch);
    [[nodiscard]] std::optional<InviteCodeRow> inviteCode(const std::string& lookupHash);
    void insertInviteCode(const InviteCodeRow& code, std::int64_t now);

    // Voice media.
    [[nodiscard]] std::optional<MediaRow> media(const std::string& groupId, const std::string& mediaId);
    void insertMedia(const std::string& groupId, const MediaRow& media, const std::string& uploaderId,
                     std::int64_t now);
    // Deletes media stored before `cutoff`, adjusting each group's usage; returns the count.
    std::int64_t deleteMediaBefore(std::int64_t cutoff);

    // Replay protection: true when the nonce key was not seen before (it is then recorded).
    bool recordNonce(const std::string& key, std::int64_t expiresAt);
    void pruneNonces(std::int64_t now);

    // Daily usage of a device: writes and media bytes.
    struct Usage {
        std::int64_t writes = 0;
        std::int64_t mediaBytes = 0;
    };
    [[nodiscard]] Usage usage(const std::string& deviceId, std::int64_t day);
    void addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes, std::int64_t mediaBytes);

private:
    void migrate();
    Database db_;
};

}  // namespace hushwren::server
