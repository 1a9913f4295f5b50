// LocalStore's secret calls and the group-key operations built on them. Key writes run one after
// another under the group-secret lock, and refuse a group that is deleted (a rejoin of a deleted
// group in progress is not refused: its invite key must be kept).
#include "core/base64.h"
#include "core/errors.h"
#include "services/store/local_store.h"
#include "services/store/local_store_shared.h"
#include "services/store/secret_names.h"

namespace hushwren {
namespace {

constexpr const char* kDeletedMessage = "此聊天空间已删除";

// Overwrites a secret text when it goes out of scope.
struct Wipe {
    // Holds a reference, so a Wipe must be declared after the optional it wipes; it is then
    // destroyed first, clearing the text before the string is freed, both on return and when a
    // later step throws.
    std::optional<std::string>& text;
    ~Wipe() {
        if (text) secureZero(*text);
    }
};

// Runs the check on the database worker and throws StateError when the group is reported deleted;
// callers hold groupSecretLock, so no other key operation of this file runs between the check and
// their write.
QCoro::Task<void> requireNotDeleted(std::shared_ptr<detail::LocalStoreShared> d, Group group) {
    auto check = [group = std::move(group)](StoreDatabase& db) { return db.isDeleted(group, true); };
    const bool deleted = co_await onDatabase(d, std::move(check));
    if (deleted) throw StateError(kDeletedMessage);
}

}  // namespace

QCoro::Task<std::optional<std::string>> LocalStore::readSecret(std::string name) {
    return d_->secrets().read(std::move(name));
}

QCoro::Task<void> LocalStore::writeSecret(std::string name, std::string value) {
    return d_->secrets().write(std::move(name), std::move(value));
}

QCoro::Task<void> LocalStore::deleteSecret(std::string name) { return d_->secrets().remove(std::move(name)); }

QCoro::Task<std::vector<std::string>> LocalStore::listSecretKeys() { return d_->secrets().list(); }

QCoro::Task<SecretLocation> LocalStore::secretLocation() { return d_->secrets().location(); }

QCoro::Task<std::optional<SecretBytes>> LocalStore::groupKey(Group group, std::optional<std::int64_t> epoch) {
    // Copies the shared state into the coroutine frame so it outlives every co_await even if the
    // store object goes; each coroutine below does the same.
    auto d = d_;
    // With no epoch given the group's current keyEpoch is used; epoch 0 reads the plain base name.
    auto text = co_await d->secrets().read(secret_name::groupKey(group.storageId(), epoch.value_or(group.keyEpoch)));
    const Wipe wipe{text};
    if (!text) co_return std::nullopt;
    co_return SecretBytes(unb64(*text));
}

QCoro::Task<void> LocalStore::saveKey(Group group, SecretBytes key) {
    auto d = d_;
    // The lock is held until the coroutine ends, covering both the deleted check and the write.
    const auto lock = co_await d->groupSecretLock.lock();
    co_await requireNotDeleted(d, group);
    co_await d->secrets().write(secret_name::groupKey(group.storageId(), group.keyEpoch), b64(key.view()));
}

QCoro::Task<void> LocalStore::savePendingKey(Group group, SecretBytes key) {
    auto d = d_;
    const auto lock = co_await d->groupSecretLock.lock();
    co_await requireNotDeleted(d, group);
    co_await d->secrets().write(secret_name::pendingGroupKey(group.storageId(), group.keyEpoch), b64(key.view()));
}

QCoro::Task<void> LocalStore::discardPendingKey(Group group) {
    auto d = d_;
    // Makes no deleted check, so a pending key can still be dropped for a deleted group.
    const auto lock = co_await d->groupSecretLock.lock();
    co_await d->secrets().remove(secret_name::pendingGroupKey(group.storageId(), group.keyEpoch));
}

// Promotes the pending key of the current epoch only when no key is stored yet; an existing key is
// kept, and the pending entry is removed either way.
QCoro::Task<void> LocalStore::recoverPendingKey(Group group) {
    auto d = d_;
    const auto lock = co_await d->groupSecretLock.lock();
    const auto keyName = secret_name::groupKey(group.storageId(), group.keyEpoch);
    const auto pendingName = secret_name::pendingGroupKey(group.storageId(), group.keyEpoch);
    auto pending = co_await d->secrets().read(pendingName);
    const Wipe wipePending{pending};
    if (!pending) co_return;
    auto current = co_await d->secrets().read(keyName);
    const Wipe wipeCurrent{current};
    if (!current) co_await d->secrets().write(keyName, *pending);
    // Removal comes after the write, so if the write throws the pending key is still there for a
    // later call.
    co_await d->secrets().remove(pendingName);
}

QCoro::Task<void> LocalStore::deleteGroupKeys(Group group) {
    auto d = d_;
    const auto lock = co_await d->groupSecretLock.lock();
    const auto storageId = group.storageId();
    // Lists every name and removes each entry of this group, covering all epochs and pending keys;
    // a failure part way leaves the rest in place.
    const auto names = co_await d->secrets().list();
    for (const auto& name : names) {
        if (secret_name::isGroupKeyEntry(name, storageId)) co_await d->secrets().remove(name);
    }
}

}  // namespace hushwren
