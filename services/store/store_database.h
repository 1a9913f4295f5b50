// The local database of the chat engine, synchronous: the schema with its upgrades, and every
// query and transaction the engine runs on it. LocalStore runs these methods on its database
// thread; nothing else touches the connection. Methods marked (transaction) run as one SQLite
// transaction: they commit whole or leave the file unchanged, and re-read every record they
// compare inside that transaction. Secrets never pass through here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/envelope.h"
#include "core/group.h"
#include "core/json.h"
#include "core/member.h"
#include "services/store/message_row.h"
#include "services/store/sqlite_database.h"

namespace hushwren {

class StoreDatabase {
public:
    static constexpr int kSchemaVersion = 6;
    static constexpr const char* kFileName = "vellamor-v1.db";

    // Opens (creating or upgrading) the database file; a second call keeps the open connection.
    void open(const std::string& path);
    void close() { db_.close(); }
    [[nodiscard]] bool isOpen() const { return db_.isOpen(); }
    // The underlying connection (tests and benchmarks inspect the file through it).
    SqliteDatabase& connection() { return db_; }

    // Groups and members.
    std::vector<Group> groups(const std::string& server);
    void saveGroup(const Group& group);  // (transaction)
    std::vector<Member> members(const Group& group);
    void saveMembers(const Group& group, const std::vector<Member>& members,
                     const std::string& ownDeviceId);  // (transaction)
    std::int64_t cursor(const Group& group);
    bool hasChatData();

    // Messages.
    std::vector<MessageRow> messages(const Group& group);
    MessageListing listing(const Group& group);
    // The same, with the rows handed to `part` every `partRows` rows (and the rest at the end)
    // instead of kept in the result.
    MessageListing listing(const Group& group, std::size_t partRows, const ListingPart& part);
    // The last `limit` rows of the listing (quarantined rows left out), in list order.
    std::vector<MessageRow> newestRows(const Group& group, std::size_t limit);
    // The rows of `group` written since `changeMark` (of a listing or of earlier changes), or none
    // when the store cannot tell: the mark is too old, another connection wrote to the file, or
    // more than `limit` rows were written (of any chat).
    std::optional<MessageChanges> changesSince(const Group& group, std::uint64_t changeMark, std::size_t limit);
    std::optional<MessageRow> messageRecord(const Group& group, const std::string& messageId);
    std::vector<Envelope> outbox(const Group& group);
    void queue(const Group& group, const Envelope& envelope);    // (transaction)
    void saveP2p(const Group& group, const Envelope& envelope);  // (transaction)
    void markStored(const Group& group, const std::string& messageId, std::int64_t seq, std::int64_t storedAt);
    void markRetired(const Group& group, const std::string& messageId);
    void quarantine(const Group& group, const std::string& messageId);
    std::int64_t quarantinedCount(const Group& group);
    // (transaction) Returns the number of conflicts.
    std::int64_t ingestPage(const Group& group, const std::vector<Json>& entries, std::int64_t nextCursor,
                            const std::set<std::string>& invalidIds, const std::set<std::string>& lockedIds);

    // Invitations.
    std::vector<Invitation> invitations(const Group& group);
    void addInvite(const Group& group, const std::string& inviteId, std::int64_t expiresAt);  // (transaction)
    void deleteInvite(const Group& group, const std::string& inviteId);

    // Local state documents.
    std::optional<Json> readState(const std::string& name);
    void deleteState(const std::string& name);
    void writeGroupState(const Group& group, const std::string& name, const Json& map);  // (transaction)
    void writeState(const Json& map);
    std::map<std::string, Json> groupDepartures();
    Json mergePolicyFloor(const Json& policy);  // (transaction)

    // Membership transitions (all transactions).
    void markGroupLeft(const Group& group, const std::string& leaveId);
    void confirmGroupLeft(const Group& group, const std::string& leaveId);
    void markGroupDeleted(const Group& group, const std::string& leaveId);
    void finishGroupDeletion(const Group& group);
    void prepareGroupJoin(const Group& group, const std::optional<std::string>& leaveId, std::int64_t joinedAt,
                          bool admission);
    void finishGroupJoin(const Group& group, const std::optional<std::string>& leaveId);
    // (transaction) Whether the group counts as deleted (see _isDeleted).
    bool isDeleted(const Group& group, bool allowRejoin);

    // Alias state (the sealed text of "alias-rotation-v1").
    std::optional<std::string> readAliasState();
    void updateAliasState(const std::optional<std::string>& expected, const std::string& sealed,
                          const std::string& ownDeviceId);  // (transaction)
    void queueWithAliasState(const Group& group, const Envelope& envelope, const std::optional<std::string>& expected,
                             const std::string& sealed, const std::string& ownDeviceId);  // (transaction)
    void anonymizeOwnMemberNames(const std::string& ownDeviceId);

private:
    void createSchema();
    void _upgradeSecuritySchema();
    void _upgradeMembershipSchema();
    void _upgradeHistorySchema();

    void requireOpen() const;
    bool _isDeleted(const Group& group, bool allowRejoin = false);
    void _requireCurrentMembership(const Group& group);
    std::optional<Json> _readDocument(const std::string& name);
    std::optional<std::string> _readText(const std::string& name);
    void _writeText(const std::string& name, const std::string& value);
    void _insertMessage(const Group& group, const Envelope& envelope, const char* state, bool keepExisting);
    void _compareAndReplaceAliasState(const std::optional<std::string>& expected, const std::string& sealed);

    // The change journal: the rowid of every message row written through this connection, from
    // the mark journalBase_ on. It is emptied (and older marks forgotten) when it grows long, when
    // another connection writes and when the file is opened again.
    void _noteRowWritten(std::int64_t rowid);
    void _forgetJournal();
    void _checkOtherWriters();
    [[nodiscard]] std::uint64_t _changeMark() const { return journalBase_ + journal_.size(); }

    SqliteDatabase db_;
    std::vector<std::int64_t> journal_;
    std::uint64_t journalBase_ = 1;
    std::int64_t dataVersion_ = -1;
};

// Names of the local state documents.
namespace local_state {
inline constexpr const char* kGroupLeavePrefix = "group-leave:";
inline constexpr const char* kPendingRejoinPrefix = "pending-rejoin:";
inline constexpr const char* kPendingAdmissionPrefix = "pending-admission:";
inline constexpr const char* kPendingRekeyPrefix = "pending-rekey:";
inline constexpr const char* kAliasRotation = "alias-rotation-v1";
}  // namespace local_state

// The display name of the device's own member rows: its temporary IDs never reach the disk.
inline constexpr const char* kAnonymousMemberName = "匿名成员";

}  // namespace hushwren
