// LocalStore: everything the device keeps — the SQLite database of groups, members, messages,
// invitations and local state, and the secrets in the platform secure storage. The chat
// controller is its only user and calls it from the UI thread.
//
// Guarantees: no call blocks the calling thread — database work runs on the store's own database
// thread, one call after another in call order, and secret calls run on the secret worker with a
// time limit; results come back on the caller's thread. Every transaction commits whole or leaves
// the database unchanged. Secrets never enter the database. Group-key writes run one after
// another under the group-secret lock. Arguments are taken by value, so a caller may pass
// temporaries. After close(), secret calls fail with "安全存储会话已结束，操作已取消".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/envelope.h"
#include "core/group.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/member.h"
#include "services/store/message_row.h"
#include "services/store/secret_backend.h"
#include "services/store/secret_backend_choice.h"

namespace hushwren {

namespace detail {
struct LocalStoreShared;
}

struct LocalStoreOptions {
    // The application's data directory; empty means the platform's (QStandardPaths::AppDataLocation).
    // Tests and separate profiles pass their own.
    QString directory;
    SecretBackendChoice secretBackend = SecretBackendChoice::Automatic;
    std::string secretProfile = "default";
    std::chrono::milliseconds secretTimeout = std::chrono::seconds(30);
    std::shared_ptr<SecretBackend> secrets;  // a ready backend (tests) instead of the platform's
};

class LocalStore {
public:
    explicit LocalStore(LocalStoreOptions options = {});
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    [[nodiscard]] QString databasePath() const;

    // Lifecycle.
    QCoro::Task<void> open();
    QCoro::Task<void> close();
    // Called on the caller's thread after every write that committed.
    void setChangeHook(std::function<void()> hook);

    // Groups and members.
    QCoro::Task<std::vector<Group>> groups(std::string server);
    QCoro::Task<void> saveGroup(Group group);
    QCoro::Task<std::vector<Member>> members(Group group);
    QCoro::Task<void> saveMembers(Group group, std::vector<Member> members, std::string ownDeviceId);
    QCoro::Task<std::int64_t> cursor(Group group);
    QCoro::Task<bool> hasChatData();

    // Messages.
    QCoro::Task<std::vector<MessageRow>> messages(Group group);
    QCoro::Task<MessageListing> listing(Group group);
    // The same, with the rows handed to `part` on the database thread as they are read, every
    // `partRows` rows (see StoreDatabase::listing); the result holds none of them.
    QCoro::Task<MessageListing> listing(Group group, std::size_t partRows, ListingPart part);
    // See StoreDatabase::newestRows.
    QCoro::Task<std::vector<MessageRow>> newestRows(Group group, std::size_t limit);
    // See StoreDatabase::changesSince.
    QCoro::Task<std::optional<MessageChanges>> changesSince(Group group, std::uint64_t changeMark, std::size_t limit);
    QCoro::Task<std::optional<MessageRow>> messageRecord(Group group, std::string messageId);
    QCoro::Task<std::vector<Envelope>> outbox(Group group);
    QCoro::Task<void> queue(Group group, Envelope envelope);
    QCoro::Task<void> saveP2p(Group group, Envelope envelope);
    QCoro::Task<void> markStored(Group group, std::string messageId, std::int64_t seq, std::int64_t storedAt);
    QCoro::Task<void> markRetired(Group group, std::string messageId);
    QCoro::Task<void> quarantine(Group group, std::string messageId);
    QCoro::Task<std::int64_t> quarantinedCount(Group group);
    QCoro::Task<std::int64_t> ingestPage(Group group, std::vector<Json> entries, std::int64_t nextCursor,
                                         std::set<std::string> invalidIds, std::set<std::string> lockedIds);

    // Invitations.
    QCoro::Task<std::vector<Invitation>> invitations(Group group);
    QCoro::Task<void> addInvite(Group group, std::string inviteId, std::int64_t expiresAt);
    QCoro::Task<void> deleteInvite(Group group, std::string inviteId);

    // Local state.
    QCoro::Task<std::optional<Json>> readState(std::string name);
    QCoro::Task<void> deleteState(std::string name);
    QCoro::Task<void> writeGroupState(Group group, std::string name, Json map);
    QCoro::Task<void> writeState(Json map);
    QCoro::Task<std::map<std::string, Json>> groupDepartures();
    QCoro::Task<Json> mergePolicyFloor(Json policy);

    // Membership transitions.
    QCoro::Task<void> markGroupLeft(Group group, std::string leaveId);
    QCoro::Task<void> confirmGroupLeft(Group group, std::string leaveId);
    QCoro::Task<void> markGroupDeleted(Group group, std::string leaveId);
    QCoro::Task<void> finishGroupDeletion(Group group);
    QCoro::Task<void> prepareGroupJoin(Group group, std::optional<std::string> leaveId, std::int64_t joinedAt,
                                       bool admission);
    QCoro::Task<void> finishGroupJoin(Group group, std::optional<std::string> leaveId);

    // Alias state.
    QCoro::Task<std::optional<std::string>> readAliasState();
    QCoro::Task<void> updateAliasState(std::optional<std::string> expected, std::string sealed,
                                       std::string ownDeviceId);
    QCoro::Task<void> queueWithAliasState(Group group, Envelope envelope, std::optional<std::string> expected,
                                          std::string sealed, std::string ownDeviceId);
    QCoro::Task<void> anonymizeOwnMemberNames(std::string ownDeviceId);

    // Secrets.
    QCoro::Task<std::optional<std::string>> readSecret(std::string name);
    QCoro::Task<void> writeSecret(std::string name, std::string value);
    QCoro::Task<void> deleteSecret(std::string name);
    QCoro::Task<std::vector<std::string>> listSecretKeys();
    // Where secrets live, for the interface (chooses the secure storage when not yet done).
    QCoro::Task<SecretLocation> secretLocation();

    // Group keys. The epoch defaults to the group's keyEpoch.
    QCoro::Task<std::optional<SecretBytes>> groupKey(Group group, std::optional<std::int64_t> epoch = std::nullopt);
    QCoro::Task<void> saveKey(Group group, SecretBytes key);
    QCoro::Task<void> savePendingKey(Group group, SecretBytes key);
    QCoro::Task<void> discardPendingKey(Group group);
    QCoro::Task<void> recoverPendingKey(Group group);
    QCoro::Task<void> deleteGroupKeys(Group group);

private:
    std::shared_ptr<detail::LocalStoreShared> d_;
};

}  // namespace hushwren
