// Everything the service keeps: devices, groups and their memberships, the message log, wrapped
// group keys and rotations, invites and short invite codes, voice media, replay nonces and daily
// usage. `Store` is what the endpoints use; `SqliteStore` keeps it all in one SQLite file in WAL
// mode (the default), `PgStore` (pg_store.h) in a PostgreSQL database that several service
// instances share. Every multi-step change runs in one transaction, so a crash or restart never
// leaves a half-applied change. The store holds ciphertext, hashes and public keys only: it never
// sees a plaintext, a group key or an invite secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
    virtual ~Store() = default;

    // Transactions (see StoreTransaction): one opened inside another is a savepoint of it.
    virtual void begin() = 0;
    // Begins the transaction that the requests of one turn share (see GroupCommit). A database that
    // several instances share bounds its lock waits there, since two such transactions may each
    // hold what the other waits for: a wait that runs out raises StoreConflict.
    virtual void beginBatch() { begin(); }
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;

    // Devices.
    [[nodiscard]] virtual std::optional<DeviceRow> device(const std::string& deviceId) = 0;
    // Records the compatibility headers a device sent (creating the device on first contact).
    virtual void noteDeviceHeaders(const DeviceRow& headers) = 0;
    // Sets the display name and encryption key; returns true when the encryption key changed.
    virtual bool enrollDevice(const std::string& deviceId, const std::string& displayName,
                              const std::optional<std::string>& encryptionPublicKey) = 0;
    // Groups the device is an active member of.
    [[nodiscard]] virtual std::vector<std::string> activeGroupIdsOf(const std::string& deviceId) = 0;

    // Groups and memberships.
    [[nodiscard]] virtual std::optional<GroupRow> group(const std::string& groupId) = 0;
    // The group, held against concurrent changes until the open transaction ends (by other service
    // instances on a shared database; a single-writer store simply reads it).
    [[nodiscard]] virtual std::optional<GroupRow> groupForUpdate(const std::string& groupId) = 0;
    virtual void insertGroup(const GroupRow& group) = 0;
    virtual void updateGroup(const GroupRow& group) = 0;  // every mutable column
    [[nodiscard]] virtual std::optional<MembershipRow> membership(const std::string& groupId,
                                                                  const std::string& deviceId) = 0;
    virtual void upsertMembership(const MembershipRow& membership) = 0;
    // Active members with their devices, longest-standing first.
    [[nodiscard]] virtual std::vector<MemberView> activeMembers(const std::string& groupId) = 0;
    [[nodiscard]] virtual std::int64_t activeMemberCount(const std::string& groupId) = 0;
    virtual void resetGrantsOf(const std::string& deviceId) = 0;

    // The message log.
    [[nodiscard]] virtual std::optional<LogEntry> messageById(const std::string& groupId,
                                                              const std::string& messageId) = 0;
    virtual void appendMessage(const std::string& groupId, const LogEntry& entry, const std::string& senderId,
                               std::int64_t keyEpoch) = 0;
    // Entries after `after` stored at or after `floor`, in order, at most `limit`.
    [[nodiscard]] virtual std::vector<LogEntry> page(const std::string& groupId, std::int64_t after,
                                                     std::int64_t floor, std::int64_t limit) = 0;

    // Wrapped keys and rotations.
    virtual void putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                               const std::string& recipientKey, const std::string& wrappedKey) = 0;
    [[nodiscard]] virtual std::optional<std::string> wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                                                const std::string& recipientId,
                                                                const std::string& recipientKey) = 0;
    [[nodiscard]] virtual std::optional<RotationRow> rotation(const std::string& groupId,
                                                              const std::string& rotationId) = 0;
    virtual void recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                                const std::string& requestHash, std::int64_t now) = 0;

    // Invites and short codes.
    [[nodiscard]] virtual std::optional<InviteRow> invite(const std::string& groupId, const std::string& inviteId) = 0;
    virtual void insertInvite(const InviteRow& invite, std::int64_t now) = 0;
    virtual void setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) = 0;
    virtual void revokeInvite(const std::string& groupId, const std::string& inviteId) = 0;
    virtual void revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) = 0;
    [[nodiscard]] virtual std::optional<InviteCodeRow> inviteCode(const std::string& lookupHash) = 0;
    virtual void insertInviteCode(const InviteCodeRow& code, std::int64_t now) = 0;

    // Voice media.
    [[nodiscard]] virtual std::optional<MediaRow> media(const std::string& groupId, const std::string& mediaId) = 0;
    virtual void insertMedia(const std::string& groupId, const MediaRow& media, const std::string& uploaderId,
                             std::int64_t now) = 0;
    // Deletes media stored before `cutoff`, adjusting each group's usage; returns the count.
    virtual std::int64_t deleteMediaBefore(std::int64_t cutoff) = 0;

    // Replay protection: true when the nonce key was not seen before (it is then recorded).
    virtual bool recordNonce(const std::string& key, std::int64_t expiresAt) = 0;
    virtual void pruneNonces(std::int64_t now) = 0;

    // Daily usage of a device: writes and media bytes. Read inside a transaction, it stays the
    // device's until that transaction ends, so that a quota holds across service instances.
    struct Usage {
        std::int64_t writes = 0;
        std::int64_t mediaBytes = 0;
    };
    [[nodiscard]] virtual Usage usage(const std::string& deviceId, std::int64_t day) = 0;
    virtual void addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes,
                          std::int64_t mediaBytes) = 0;
};

// Begins a transaction of the store (a savepoint inside an open one); rolls it back on
// destruction unless commit() ran.
class StoreTransaction {
public:
    explicit StoreTransaction(Store& store) : store_(store) { store_.begin(); }
    ~StoreTransaction() {
        if (!done_) store_.rollback();
    }
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    void commit() {
        done_ = true;
        store_.commit();
    }

private:
    Store& store_;
    bool done_ = false;
};

struct ServiceConfig;

// The store the configuration names: the SQLite file in the data directory, or the PostgreSQL
// database of "storage.url" (its schema created or upgraded first).
std::unique_ptr<Store> openStore(const ServiceConfig& config, const std::filesystem::path& dataDir);

class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& path);

    [[nodiscard]] Database& db() { return db_; }

    void begin() override;
    void commit() override;
    void rollback() noexcept override;

    std::optional<DeviceRow> device(const std::string& deviceId) override;
    void noteDeviceHeaders(const DeviceRow& headers) override;
    bool enrollDevice(const std::string& deviceId, const std::string& displayName,
                      const std::optional<std::string>& encryptionPublicKey) override;
    std::vector<std::string> activeGroupIdsOf(const std::string& deviceId) override;
    std::optional<GroupRow> group(const std::string& groupId) override;
    std::optional<GroupRow> groupForUpdate(const std::string& groupId) override { return group(groupId); }
    void insertGroup(const GroupRow& group) override;
    void updateGroup(const GroupRow& group) override;
    std::optional<MembershipRow> membership(const std::string& groupId, const std::string& deviceId) override;
    void upsertMembership(const MembershipRow& membership) override;
    std::vector<MemberView> activeMembers(const std::string& groupId) override;
    std::int64_t activeMemberCount(const std::string& groupId) override;
    void resetGrantsOf(const std::string& deviceId) override;
    std::optional<LogEntry> messageById(const std::string& groupId, const std::string& messageId) override;
    void appendMessage(const std::string& groupId, const LogEntry& entry, const std::string& senderId,
                       std::int64_t keyEpoch) override;
    std::vector<LogEntry> page(const std::string& groupId, std::int64_t after, std::int64_t floor,
                               std::int64_t limit) override;
    void putWrappedKey(const std::string& groupId, std::int64_t keyEpoch, const std::string& recipientId,
                       const std::string& recipientKey, const std::string& wrappedKey) override;
    std::optional<std::string> wrappedKey(const std::string& groupId, std::int64_t keyEpoch,
                                          const std::string& recipientId, const std::string& recipientKey) override;
    std::optional<RotationRow> rotation(const std::string& groupId, const std::string& rotationId) override;
    void recordRotation(const std::string& groupId, const std::string& rotationId, std::int64_t toEpoch,
                        const std::string& requestHash, std::int64_t now) override;
    std::optional<InviteRow> invite(const std::string& groupId, const std::string& inviteId) override;
    void insertInvite(const InviteRow& invite, std::int64_t now) override;
    void setInviteUses(const std::string& groupId, const std::string& inviteId, std::int64_t uses) override;
    void revokeInvite(const std::string& groupId, const std::string& inviteId) override;
    void revokeInvitesBelowEpoch(const std::string& groupId, std::int64_t keyEpoch) override;
    std::optional<InviteCodeRow> inviteCode(const std::string& lookupHash) override;
    void insertInviteCode(const InviteCodeRow& code, std::int64_t now) override;
    std::optional<MediaRow> media(const std::string& groupId, const std::string& mediaId) override;
    void insertMedia(const std::string& groupId, const MediaRow& media, const std::string& uploaderId,
                     std::int64_t now) override;
    std::int64_t deleteMediaBefore(std::int64_t cutoff) override;
    bool recordNonce(const std::string& key, std::int64_t expiresAt) override;
    void pruneNonces(std::int64_t now) override;
    Usage usage(const std::string& deviceId, std::int64_t day) override;
    void addUsage(const std::string& deviceId, std::int64_t day, std::int64_t writes,
                  std::int64_t mediaBytes) override;

private:
    void migrate();
    Database db_;
    std::vector<std::unique_ptr<Transaction>> transactions_;  // innermost last
};

}  // namespace hushwren::server
