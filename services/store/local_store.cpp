// LocalStore's lifecycle and database calls: each one hands its work to the database thread.
#include "services/store/local_store.h"

#include <QDir>
#include <QStandardPaths>

#include "core/errors.h"
#include "services/store/local_store_shared.h"

namespace hushwren {

// Only fills the shared state: nothing touches the disk until open(). An empty directory means the
// platform's AppDataLocation. The database file and the secret options both take that same
// directory.
LocalStore::LocalStore(LocalStoreOptions options) : d_(std::make_shared<detail::LocalStoreShared>()) {
    d_->directory = options.directory.isEmpty()
                        ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                        : options.directory;
    d_->databasePath = QDir(d_->directory).filePath(QString::fromLatin1(StoreDatabase::kFileName));
    d_->secretOptions.directory = d_->directory.toStdString();
    d_->secretOptions.choice = options.secretBackend;
    d_->secretOptions.profile = std::move(options.secretProfile);
    d_->secretOptions.timeout = options.secretTimeout;
    d_->secretOptions.backend = std::move(options.secrets);
}

// Drops only this object's reference; coroutines that copied d_ keep the shared state alive until
// they finish.
LocalStore::~LocalStore() = default;

QString LocalStore::databasePath() const { return d_->databasePath; }

void LocalStore::setChangeHook(std::function<void()> hook) { d_->changeHook = std::move(hook); }

QCoro::Task<void> LocalStore::open() {
    // A local copy of d_ keeps the shared state alive across the suspension even if the LocalStore
    // is destroyed while waiting, since reading d_ through this would then touch a destroyed
    // object.
    auto d = d_;
    // mkpath also succeeds when the directory already exists. On failure StateError is thrown
    // before any database work is queued.
    if (!QDir().mkpath(d->directory)) throw StateError("无法创建本机数据目录");
    // The path is converted on the caller's thread and captured by value, so the work on the
    // database thread does not read the shared state.
    auto open = [path = d->databasePath.toStdString()](StoreDatabase& db) { db.open(path); };
    co_await onDatabase(d, std::move(open));
}

QCoro::Task<void> LocalStore::close() {
    auto d = d_;
    // The hook is cleared and closed is set before anything is awaited, so both take effect at
    // once, while the database close still waits its turn.
    d->changeHook = nullptr;
    d->closed = true;
    // Closed only when a session exists, and this runs on the caller's thread rather than the
    // database thread.
    if (d->secretSession) d->secretSession->close();
    // Queued like any other call, so the database closes only after the calls made before close()
    // have run.
    co_await onDatabase(d, [](StoreDatabase& db) { db.close(); });
}

// Returns the task from onDatabase directly. The lambda owns moved copies of its arguments, so
// they outlive the caller's temporaries while the work waits for the database thread.
QCoro::Task<std::vector<Group>> LocalStore::groups(std::string server) {
    return onDatabase(d_, [server = std::move(server)](StoreDatabase& db) { return db.groups(server); });
}

// Uses writeDatabase where the reads above use onDatabase.
QCoro::Task<void> LocalStore::saveGroup(Group group) {
    return writeDatabase(d_, [group = std::move(group)](StoreDatabase& db) { db.saveGroup(group); });
}

QCoro::Task<std::vector<Member>> LocalStore::members(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.members(group); });
}

// All three arguments are moved into the capture, so the member vector is not copied here.
QCoro::Task<void> LocalStore::saveMembers(Group group, std::vector<Member> members, std::string ownDeviceId) {
    return writeDatabase(d_, [group = std::move(group), members = std::move(members),
                              own = std::move(ownDeviceId)](StoreDatabase& db) { db.saveMembers(group, members, own); });
}

QCoro::Task<std::int64_t> LocalStore::cursor(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.cursor(group); });
}

QCoro::Task<bool> LocalStore::hasChatData() {
    return onDatabase(d_, [](StoreDatabase& db) { return db.hasChatData(); });
}

QCoro::Task<std::vector<MessageRow>> LocalStore::messages(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.messages(group); });
}

QCoro::Task<MessageListing> LocalStore::listing(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.listing(group); });
}

// part runs on the database thread, so anything it captures must be usable there. partRows is
// copied and part is moved into the lambda.
QCoro::Task<MessageListing> LocalStore::listing(Group group, std::size_t partRows, ListingPart part) {
    return onDatabase(d_, [group = std::move(group), partRows, part = std::move(part)](StoreDatabase& db) {
        return db.listing(group, partRows, part);
    });
}

QCoro::Task<std::vector<MessageRow>> LocalStore::newestRows(Group group, std::size_t limit) {
    return onDatabase(d_, [group = std::move(group), limit](StoreDatabase& db) { return db.newestRows(group, limit); });
}

QCoro::Task<std::optional<MessageChanges>> LocalStore::changesSince(Group group, std::uint64_t changeMark,
                                                                  std::size_t limit) {
    return onDatabase(d_, [group = std::move(group), changeMark, limit](StoreDatabase& db) {
        return db.changesSince(group, changeMark, limit);
    });
}

QCoro::Task<std::optional<MessageRow>> LocalStore::messageRecord(Group group, std::string messageId) {
    return onDatabase(d_, [group = std::move(group), id = std::move(messageId)](StoreDatabase& db) {
        return db.messageRecord(group, id);
    });
}

QCoro::Task<std::vector<Envelope>> LocalStore::outbox(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.outbox(group); });
}

QCoro::Task<void> LocalStore::queue(Group group, Envelope envelope) {
    return writeDatabase(d_, [group = std::move(group), envelope = std::move(envelope)](StoreDatabase& db) {
        db.queue(group, envelope);
    });
}

QCoro::Task<void> LocalStore::saveP2p(Group group, Envelope envelope) {
    return writeDatabase(d_, [group = std::move(group), envelope = std::move(envelope)](StoreDatabase& db) {
        db.saveP2p(group, envelope);
    });
}

// seq and storedAt are copied into the capture; messageId is moved in as id.
QCoro::Task<void> LocalStore::markStored(Group group, std::string messageId, std::int64_t seq, std::int64_t storedAt) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(messageId), seq, storedAt](StoreDatabase& db) {
        db.markStored(group, id, seq, storedAt);
    });
}

QCoro::Task<void> LocalStore::markRetired(Group group, std::string messageId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(messageId)](StoreDatabase& db) {
        db.markRetired(group, id);
    });
}

QCoro::Task<void> LocalStore::quarantine(Group group, std::string messageId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(messageId)](StoreDatabase& db) {
        db.quarantine(group, id);
    });
}

QCoro::Task<std::int64_t> LocalStore::quarantinedCount(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.quarantinedCount(group); });
}

// Returns the int64_t from db.ingestPage through writeDatabase, so that helper carries results
// back as well. The two id sets are moved in, not copied.
QCoro::Task<std::int64_t> LocalStore::ingestPage(Group group, std::vector<Json> entries, std::int64_t nextCursor,
                                                 std::set<std::string> invalidIds, std::set<std::string> lockedIds) {
    return writeDatabase(d_, [group = std::move(group), entries = std::move(entries), nextCursor,
                              invalid = std::move(invalidIds), locked = std::move(lockedIds)](StoreDatabase& db) {
        return db.ingestPage(group, entries, nextCursor, invalid, locked);
    });
}

QCoro::Task<std::vector<Invitation>> LocalStore::invitations(Group group) {
    return onDatabase(d_, [group = std::move(group)](StoreDatabase& db) { return db.invitations(group); });
}

QCoro::Task<void> LocalStore::addInvite(Group group, std::string inviteId, std::int64_t expiresAt) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(inviteId), expiresAt](StoreDatabase& db) {
        db.addInvite(group, id, expiresAt);
    });
}

QCoro::Task<void> LocalStore::deleteInvite(Group group, std::string inviteId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(inviteId)](StoreDatabase& db) {
        db.deleteInvite(group, id);
    });
}

QCoro::Task<std::optional<Json>> LocalStore::readState(std::string name) {
    return onDatabase(d_, [name = std::move(name)](StoreDatabase& db) { return db.readState(name); });
}

QCoro::Task<void> LocalStore::deleteState(std::string name) {
    return writeDatabase(d_, [name = std::move(name)](StoreDatabase& db) { db.deleteState(name); });
}

// The Json map is moved into the capture rather than copied.
QCoro::Task<void> LocalStore::writeGroupState(Group group, std::string name, Json map) {
    return writeDatabase(d_, [group = std::move(group), name = std::move(name), map = std::move(map)](
                                 StoreDatabase& db) { db.writeGroupState(group, name, map); });
}

QCoro::Task<void> LocalStore::writeState(Json map) {
    return writeDatabase(d_, [map = std::move(map)](StoreDatabase& db) { db.writeState(map); });
}

QCoro::Task<std::map<std::string, Json>> LocalStore::groupDepartures() {
    return onDatabase(d_, [](StoreDatabase& db) { return db.groupDepartures(); });
}

// Though it returns the merged Json, it goes through writeDatabase, so it is ordered and handled
// like the other storing calls.
QCoro::Task<Json> LocalStore::mergePolicyFloor(Json policy) {
    return writeDatabase(d_, [policy = std::move(policy)](StoreDatabase& db) { return db.mergePolicyFloor(policy); });
}

QCoro::Task<void> LocalStore::markGroupLeft(Group group, std::string leaveId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(leaveId)](StoreDatabase& db) {
        db.markGroupLeft(group, id);
    });
}

QCoro::Task<void> LocalStore::confirmGroupLeft(Group group, std::string leaveId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(leaveId)](StoreDatabase& db) {
        db.confirmGroupLeft(group, id);
    });
}

QCoro::Task<void> LocalStore::markGroupDeleted(Group group, std::string leaveId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(leaveId)](StoreDatabase& db) {
        db.markGroupDeleted(group, id);
    });
}

// Takes only the group; like the other membership transitions it is a single writeDatabase call.
QCoro::Task<void> LocalStore::finishGroupDeletion(Group group) {
    return writeDatabase(d_, [group = std::move(group)](StoreDatabase& db) { db.finishGroupDeletion(group); });
}

// leaveId may be std::nullopt and is passed on as is; joinedAt and admission are copied.
QCoro::Task<void> LocalStore::prepareGroupJoin(Group group, std::optional<std::string> leaveId, std::int64_t joinedAt,
                                               bool admission) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(leaveId), joinedAt, admission](
                                 StoreDatabase& db) { db.prepareGroupJoin(group, id, joinedAt, admission); });
}

QCoro::Task<void> LocalStore::finishGroupJoin(Group group, std::optional<std::string> leaveId) {
    return writeDatabase(d_, [group = std::move(group), id = std::move(leaveId)](StoreDatabase& db) {
        db.finishGroupJoin(group, id);
    });
}

QCoro::Task<std::optional<std::string>> LocalStore::readAliasState() {
    return onDatabase(d_, [](StoreDatabase& db) { return db.readAliasState(); });
}

// expected is optional and is handed to db.updateAliasState as given; what an empty one means is
// decided there.
QCoro::Task<void> LocalStore::updateAliasState(std::optional<std::string> expected, std::string sealed,
                                               std::string ownDeviceId) {
    return writeDatabase(d_, [expected = std::move(expected), sealed = std::move(sealed),
                              own = std::move(ownDeviceId)](StoreDatabase& db) {
        db.updateAliasState(expected, sealed, own);
    });
}

// Queues the envelope and updates the alias state in one database call, so no other queued call
// can run between the two steps, which two separate calls would allow.
QCoro::Task<void> LocalStore::queueWithAliasState(Group group, Envelope envelope, std::optional<std::string> expected,
                                                  std::string sealed, std::string ownDeviceId) {
    return writeDatabase(d_, [group = std::move(group), envelope = std::move(envelope), expected = std::move(expected),
                              sealed = std::move(sealed), own = std::move(ownDeviceId)](StoreDatabase& db) {
        db.queueWithAliasState(group, envelope, expected, sealed, own);
    });
}

// Only the device id crosses to the database thread, and the call goes through writeDatabase like
// the other changes.
QCoro::Task<void> LocalStore::anonymizeOwnMemberNames(std::string ownDeviceId) {
    return writeDatabase(d_, [own = std::move(ownDeviceId)](StoreDatabase& db) { db.anonymizeOwnMemberNames(own); });
}

}  // namespace hushwren
