// Group keys on the controller's side: acquiring the key of the current epoch (from the owner's
// wrapped copy), granting keys to members that lack them, and the owner's rotation to a new
// epoch. A key is stored only after it was unwrapped and verified; a rotation's new key exists
// only inside its wrapped copies, and an unfinished rotation is resent unchanged after a restart.
#include <algorithm>

#include "core/errors.h"
#include "core/group_key_names.h"
#include "core/key_recipient.h"
#include "core/random.h"
#include "core/rekey_attempt.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"

namespace hushwren {

using engine_detail::groupPath;
using engine_detail::numberAt;

namespace {

// Wraps the same key once for each member that passes `eligible`, addressed to that member's
// device and encryption public key. The filter must exclude members without encryptionPublicKey,
// because it is dereferenced unchecked. Skipped members make the result shorter, possibly empty.
std::vector<WrappedGroupKey> wrapFor(const CryptoService& crypto, const Identity& identity, const Group& group,
                                     std::int64_t keyEpoch, const SecretBytes& key, const std::vector<Member>& members,
                                     const std::function<bool(const Member&)>& eligible) {
    std::vector<WrappedGroupKey> wrapped;
    for (const auto& member : members) {
        if (!eligible(member)) continue;
        wrapped.push_back(crypto.wrapGroupKey(group.groupId, key.view(), keyEpoch, member.deviceId,
                                              *member.encryptionPublicKey, identity));
    }
    return wrapped;
}

// Rethrows the stored exception so its type can be inspected. Returns true only for an
// ApiException whose code is one of `codes`; any other exception gives false. The pointer must be
// non-null, and the only caller passes it only when a failure was captured.
bool hasCode(const std::exception_ptr& failure, std::initializer_list<std::string_view> codes) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        for (auto code : codes) {
            if (e.code() == code) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool ChatController::_eligibleKeyRecipient(const Group& group, const Member& member) const {
    return isEligibleKeyRecipient(group, member, policyFloor_);
}

Json ChatController::_wrapForMembers(const Group& group, std::int64_t keyEpoch, const SecretBytes& key,
                                     const std::vector<Member>& members) const {
    Json result = Json::array();
    for (const auto& wrapped : wrapFor(crypto_, identity_, group, keyEpoch, key, members,
                                       [&](const Member& m) { return _eligibleKeyRecipient(group, m); })) {
        result.push_back(wrapped.toJson());
    }
    return result;
}

QCoro::Task<void> ChatController::_syncGroupKey(Group group, std::vector<Member> members,
                                                std::shared_ptr<ApiClient> client, int generation) {
    // No key work is done while the group has no epoch yet (0), awaits a rekey, or has been left.
    if (group.keyEpoch == 0 || group.rekeyRequired || isGroupLeft(group)) co_return;
    LiveOperation live(this);
    // The key is generation, storage id and epoch; for example, generation 3, storage "g1" and
    // epoch 5 give "3:g1:5". Concurrent callers with the same triple share one acquisition. A new
    // network generation or epoch starts its own.
    const std::string key =
        std::to_string(generation) + ":" + group.storageId() + ":" + std::to_string(group.keyEpoch);
    auto running = keySyncs_.find(key);
    // A finished task, whether it succeeded or failed, is replaced. A later call therefore runs a
    // fresh acquisition instead of reusing an old outcome.
    if (running == keySyncs_.end() || running->second.done()) {
        keySyncs_[key] = SharedTask<void>(_acquireGroupKey(group, std::move(members), client, generation));
        running = keySyncs_.find(key);
    }
    auto sync = running->second;
    // Runs when this waiter leaves, both on return and when wait() throws. The entry is erased
    // only if it is still this same task and the task is done, so a newer task under the same key
    // survives.
    struct Forget {
        ChatController* self;
        std::string key;
        SharedTask<void> sync;
        ~Forget() {
            if (auto it = self->keySyncs_.find(key); it != self->keySyncs_.end() && it->second == sync && sync.done()) {
                self->keySyncs_.erase(it);
            }
        }
    } forget{this, key, sync};
    co_await sync.wait();
}

QCoro::Task<void> ChatController::_acquireGroupKey(Group group, std::vector<Member> members,
                                                   std::shared_ptr<ApiClient> client, int generation) {
    LiveOperation live(this);
    _checkClient(client, group, generation);
    // 1.
    auto key = co_await store_->groupKey(group);
    _checkClient(client, group, generation);
    // 2.
    if (!key) {
        const Json answer = co_await client->request(QStringLiteral("GET"), groupPath(group.groupId, QStringLiteral("/keys")));
        _checkClient(client, group, generation);
        // The epoch the service reports must equal the group's. A mismatch means the local group
        // is stale, so nothing is stored.
        if (numberAt(answer, "keyEpoch") != group.keyEpoch) throw ApiException("群密钥已更新，请重新同步");
        // With no wrapped copy for this device, the method returns without marking the key held
        // and without granting to others.
        if (!answer.contains("wrappedKey") || answer["wrappedKey"].is_null()) co_return;
        const Member* owner = nullptr;
        // The owner's signing public key is needed to unwrap. If no listed member is the owner,
        // the method throws below.
        for (const auto& member : members) {
            if (member.deviceId == group.ownerId) owner = &member;
        }
        if (!owner || !encryptionIdentity_) throw FormatError("群主或本机加密身份不可用");
        const auto wrapped = WrappedGroupKey::fromJson(answer["wrappedKey"]);
        if (wrapped.keyEpoch != group.keyEpoch) throw FormatError("密钥分发版本不匹配");
        SecretBytes unwrapped = crypto_.unwrapGroupKey(*encryptionIdentity_, group.ownerId, group.groupId,
                                                       owner->publicKey, identity_, wrapped);
        // The key is saved only after unwrapping succeeded and the epoch check passed.
        co_await store_->saveKey(group, unwrapped);
        _checkClient(client, group, generation);
        key = std::move(unwrapped);
    }
    // 3.
    if (group.ownerId == identity_.deviceId) {
        std::vector<Member> lacking;
        for (const auto& member : members) {
            if (_eligibleKeyRecipient(group, member) && member.grantedKeyEpoch < group.keyEpoch) lacking.push_back(member);
        }
        if (!lacking.empty()) {
            Json wrappedKeys = _wrapForMembers(group, group.keyEpoch, *key, lacking);
            _checkClient(client, group, generation);
            Json body{{"keyEpoch", group.keyEpoch}, {"wrappedKeys", std::move(wrappedKeys)}};
            co_await client->request(QStringLiteral("POST"), groupPath(group.groupId, QStringLiteral("/keys")),
                                     std::move(body));
            _checkClient(client, group, generation);
        }
    }
    // 4.
    heldGroupKeys_.insert(heldGroupKeyTag(group.storageId(), group.keyEpoch));
    changed();
}

QCoro::Task<void> ChatController::_runRekey(Group group) {
    LiveOperation live(this);
    const std::string storageId = group.storageId();
    // One rotation runs per storage id at a time. A done task is replaced on the next call, and
    // entries are never erased here.
    auto running = rekeys_.find(storageId);
    if (running == rekeys_.end() || running->second.done()) {
        rekeys_[storageId] = SharedTask<void>(_rekeyGroup(group));
        running = rekeys_.find(storageId);
    }
    auto rekey = running->second;
    co_await rekey.wait();
}

QCoro::Task<void> ChatController::_rekeyGroup(Group group) {
    LiveOperation live(this);
    // 1.
    _requireParticipation();
    if (group.ownerId != identity_.deviceId || !api_) throw ApiException("只有群主可以更新群密钥");
    const auto client = api_;
    const int generation = networkGeneration_;
    const std::string storageId = group.storageId();
    const std::string attemptName = pendingRekeyStateName(storageId);
    // 2.
    co_await _refreshMembers(group, false, client);
    _checkClient(client, group, generation);
    group = _currentGroup(group);
    // 3.
    std::optional<RekeyAttempt> attempt;
    // An attempt stored by an earlier run is resent unchanged instead of generating another key.
    if (auto stored = co_await store_->readState(attemptName)) attempt = RekeyAttempt::fromJson(*stored);
    _checkClient(client, group, generation);
    // The stored attempt is stale once the group's epoch has passed the one it expected, for
    // example expected 6 with the group now at 7. It is dropped, and if no rekey is still required
    // the method just reloads and returns.
    if (attempt && attempt->expectedKeyEpoch < group.keyEpoch) {
        co_await store_->deleteState(attemptName);
        attempt.reset();
        if (!group.rekeyRequired) {
            if (isActive(group)) co_await _loadMessages(group);
            changed();
            co_return;
        }
    }
    // 4.
    if (!attempt) {
        const auto cached = memberCache_.find(storageId);
        // Wraps for the cached member list. An uncached group gives an empty list, which fails the
        // self-eligibility check.
        const std::vector<Member> list = cached != memberCache_.end() ? cached->second : std::vector<Member>{};
        // The owner must be a recipient too. The new key is never stored unwrapped, so the owner's
        // own wrapped copy is how it gets the key back.
        const bool selfEligible = std::any_of(list.begin(), list.end(), [&](const Member& m) {
            return m.deviceId == identity_.deviceId && _eligibleKeyRecipient(group, m);
        });
        if (!selfEligible) throw ApiException("本机加密公钥尚未登记，请重新连接后重试");
        std::vector<WrappedGroupKey> wrapped;
        {
            SecretBytes key(randomBytes(32));  // zeroed when it goes, also when wrapping fails
            // Wraps for the next epoch, group.keyEpoch + 1.
            wrapped = wrapFor(crypto_, identity_, group, group.keyEpoch + 1, key, list,
                              [&](const Member& m) { return _eligibleKeyRecipient(group, m); });
        }
        attempt = RekeyAttempt::create(group.keyEpoch, std::move(wrapped));
        // The attempt is persisted before sending, so a restart after a lost response resends the
        // same wrapped copies.
        co_await store_->writeGroupState(group, attemptName, attempt->toJson());
    }
    // 5.
    _checkClient(client, group, generation);
    // The exception is captured and handled after the try block because co_await cannot appear
    // inside a catch handler.
    std::exception_ptr failure;
    try {
        Json body = attempt->toJson();
        co_await client->request(QStringLiteral("POST"), groupPath(group.groupId, QStringLiteral("/rekey")),
                                 std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A refused recipient means the next try wraps again for the current member list.
        if (hasCode(failure, {"recipient_not_enrolled", "recipient_key_mismatch"})) {
            co_await store_->deleteState(attemptName);
        }
        // For any other failure the stored attempt is kept, so the next run retries it unchanged.
        std::rethrow_exception(failure);
    }
    // 6.
    _checkClient(client, group, generation);
    co_await _refreshMembers(group, false, client);
    _checkClient(client, group, generation);
    // The attempt is deleted only after the service accepted it and the members were refreshed.
    co_await store_->deleteState(attemptName);
    const Group current = _currentGroup(group);
    // Members changed again while rotating. An outbox retry is scheduled and the caller gets an
    // error instead of success.
    if (current.rekeyRequired) {
        _scheduleOutboxRetry();
        throw ApiException("成员再次变化，正在重新更新群密钥");
    }
    if (isActive(current)) {
        co_await _loadMessages(current);
        _connectRtc(current);
    }
    changed();
}

QCoro::Task<void> ChatController::rekeyActiveGroup() {
    if (!activeGroup_) co_return;
    LiveOperation live(this);
    co_await _runRekey(*activeGroup_);
}

QCoro::Task<void> ChatController::grantPendingKeys() {
    if (!activeGroup_) co_return;
    LiveOperation live(this);
    // Works on a snapshot taken before the first await, so switching chats midway still refreshes
    // and reloads the group it started with.
    const Group group = *activeGroup_;
    _requireParticipation();
    co_await _refreshMembers(group);
    co_await _loadMessages(group);
    changed();
}

}  // namespace hushwren
