// Group lifecycle: creating, joining (with the admission floor and rejoins), opening and closing,
// leaving and deleting, keeping the list in step with the service and refreshing verified member
// lists. Every multi-step change is written to local state before the service is told, and every
// later step compares leave IDs, so a stale confirmation or join never undoes a newer leave.
#include <algorithm>

#include "core/base64.h"
#include "core/errors.h"
#include "core/group_key_names.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/text.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/peer_session.h"
#include "services/notify/message_notification_service.h"
#include "services/watch/group_presence.h"

namespace hushwren {

using engine_detail::groupPath;
using engine_detail::isTrue;
using engine_detail::numberAt;
using engine_detail::stateName;
using engine_detail::textAt;

namespace {

constexpr const char* kLeaveStatePrefix = "group-leave:";
constexpr const char* kRejoinStatePrefix = "pending-rejoin:";
constexpr const char* kAdmissionStatePrefix = "pending-admission:";
constexpr const char* kLeavingMessage = "正在办理退群，请稍候";

// Rethrows the captured failure only to inspect its type: true just for an ApiException whose
// status is within 400–499, so 404 gives true while 503, an ApiException without a status, or any
// other exception gives false.
bool isClientError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e.status() && *e.status() >= 400 && *e.status() <= 499;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Builds a Group carrying only the ID and server from a departure record, with absent fields read
// as empty strings; used where only the record remains, to confirm a departure or finish a
// deletion.
Group ChatController::placeholderGroup(const Json& departure) {
    Group group;
    group.groupId = textAt(departure, "groupId").value_or("");
    group.server = textAt(departure, "server").value_or("");
    return group;
}

// ---- Creating ----

QCoro::Task<Group> ChatController::createGroup(std::string name) {
    LiveOperation live(this);
    _requireParticipation();
    if (!api_) throw ApiException("请先配置服务");
    // The client and network generation are captured once so each _checkClient after an await can
    // stop the creation if the connection was replaced meanwhile.
    const auto client = api_;
    const int generation = networkGeneration_;

    const std::string trimmed = trimWhiteSpace(name);
    const auto length = utf16Length(trimmed);
    // The length is counted in UTF-16 units after trimming, so "  ab  " counts as 2 and a name of
    // only spaces counts as 0 and is refused.
    if (length < 1 || length > 60) throw FormatError("群名称需要 1～60 个字符");

    Group group;
    group.groupId = uuidV4();
    group.server = client->server().toStdString();
    group.name = trimmed;
    group.ownerId = identity_.deviceId;
    group.createdAt = nowMs();
    // A new group starts at key epoch 1 with the same protocol, privacy and build values that join
    // accepts from an invite.
    group.keyEpoch = 1;
    group.protocolVersion = 2;
    group.privacyEpoch = 2;
    group.minClientBuild = 12;

    // The random 32-byte key is stored before the service hears of the group, and its epoch-1 tag
    // is recorded as held.
    co_await store_->saveKey(group, SecretBytes(randomBytes(32)));
    heldGroupKeys_.insert(heldGroupKeyTag(group.storageId(), 1));

    _checkClient(client, group, generation);
    Json body{{"groupId", group.groupId}, {"name", group.name}};
    const Json answer = co_await client->request(QStringLiteral("POST"), QStringLiteral("/v1/groups"), std::move(body));
    _checkClient(client, group, generation);

    // The service's answer, not the local draft, becomes the saved group.
    Group created = Group::fromJson(answer, group.server);
    co_await store_->saveGroup(created);
    co_await _reloadGroups();
    _checkClient(client, created, generation);
    changed();
    _watchNewGroup();
    co_return created;
}

// ---- Joining ----

QCoro::Task<Group> ChatController::join(Invite invite) {
    LiveOperation live(this);
    // 1.
    _requireParticipation();
    // An invite is accepted only for a positive key epoch, protocol and privacy version 2 and a
    // minimum build of at most 12; an invite asking for build 13 is refused.
    if (invite.keyEpoch <= 0 || invite.protocolVersion != 2 || invite.privacyEpoch != 2 || invite.minClientBuild > 12) {
        throw ApiException("此邀请码属于旧版或尚未支持的群，请群主更新群密钥后提供新邀请码");
    }
    // 2.
    if (invite.server != server_) throw ApiException("请先在连接设置中切换到邀请码对应的服务");
    if (!api_) throw ApiException("请先连接服务");
    const auto client = api_;
    const int generation = networkGeneration_;

    // 3.
    Group group;
    group.groupId = invite.groupId;
    group.server = client->server().toStdString();
    group.name = invite.name;
    group.keyEpoch = invite.keyEpoch;
    group.protocolVersion = invite.protocolVersion;
    group.privacyEpoch = invite.privacyEpoch;
    group.minClientBuild = invite.minClientBuild;
    const std::string storageId = group.storageId();

    // 4.
    std::optional<std::string> leaveId;
    {
        // Joining waits while any step of a leave is still open for this group: a leave running, a
        // confirmation running, or a departure record still pending or awaiting cleanup. A
        // finished record instead supplies its leaveId, which makes this join a rejoin.
        const auto record = departures_.find(storageId);
        const bool confirming = departureConfirmations_.contains(storageId) &&
                                !departureConfirmations_.at(storageId).done();
        if (leaving_.contains(storageId) || confirming ||
            (record != departures_.end() && (isTrue(record->second, "pending") || isTrue(record->second, "cleanupPending")))) {
            throw ApiException("请先联网完成退群，再使用新的邀请码重新加入");
        }
        if (record != departures_.end()) leaveId = textAt(record->second, "leaveId");
    }

    // 5.
    const Bytes inviteKey = unb64(invite.groupKey);
    // A key already stored for this group must equal the invite's key; a differing invite is
    // refused rather than overwriting it.
    if (auto stored = co_await store_->groupKey(group)) {
        if (b64(stored->view()) != invite.groupKey) {
            throw ApiException("此邀请码与本机已有群密钥不一致，已拒绝覆盖");
        }
    }

    // 6.
    _checkClient(client, group, generation, true);
    // A rejoin, or a group not yet in the list, counts as an admission, which later sets the
    // notification baseline to the group's latest sequence.
    const bool admission = leaveId.has_value() ||
                           std::none_of(groups_.begin(), groups_.end(),
                                        [&](const Group& g) { return g.storageId() == storageId; });

    // 7.
    co_await store_->prepareGroupJoin(group, leaveId, nowMs(), admission);
    // The rejoin intent keeps the leaveId and key epoch; refreshGroups snapshots it, so if the
    // join answer is lost a later group list can still complete the rejoin.
    if (leaveId) pendingRejoins_[storageId] = Json{{"leaveId", *leaveId}, {"keyEpoch", group.keyEpoch}};

    // 8.
    co_await store_->savePendingKey(group, SecretBytes(inviteKey));
    _checkClient(client, group, generation, true);

    // 9.
    Json answer;
    // The failure is captured and handled after the try block because a coroutine cannot co_await
    // inside a catch handler.
    std::exception_ptr failure;
    try {
        Json body{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", invite.keyEpoch}};
        answer = co_await client->request(QStringLiteral("POST"), groupPath(group.groupId, QStringLiteral("/join")),
                                          std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a client error from the service rolls back the pending key, the admission entry and
        // the rejoin intent; network or server failures keep them so a later refresh can finish
        // the join.
        if (!isClientError(failure)) std::rethrow_exception(failure);
        // The service refused the join: nothing of it may stay behind.
        co_await store_->discardPendingKey(group);
        co_await store_->deleteState(stateName(kAdmissionStatePrefix, group));
        pendingRejoins_.erase(storageId);
        co_await store_->deleteState(stateName(kRejoinStatePrefix, group));
        std::rethrow_exception(failure);
    }

    // 10.
    _checkClient(client, group, generation, true);
    // The key is saved for real before the pending copy is discarded, so some copy of it exists at
    // each point.
    co_await store_->saveKey(group, SecretBytes(inviteKey));
    heldGroupKeys_.insert(heldGroupKeyTag(storageId, group.keyEpoch));
    co_await store_->discardPendingKey(group);

    // 11.
    Group joined = co_await _withAdmissionFloor(Group::fromJson(answer, group.server), answer);
    co_await store_->saveGroup(joined);

    // 12.
    if (const auto record = departures_.find(storageId);
        (record != departures_.end() && textAt(record->second, "leaveId") != leaveId) || leaving_.contains(storageId)) {
        // A departure with a different leaveId, or a leave started while this join awaited, means
        // a newer leave exists; aborting keeps the join from undoing it.
        throw ConnectionChanged();
    }

    // 13.
    co_await store_->finishGroupJoin(joined, leaveId);
    if (admission) notificationBaseline_[storageId] = joined.lastSeq;
    allowGroupMedia(joined);
    departures_.erase(storageId);
    pendingRejoins_.erase(storageId);
    co_await store_->deleteState(stateName(kRejoinStatePrefix, joined));

    // 14.
    co_await _reloadGroups();
    _checkClient(client, joined, generation);
    changed();
    _watchNewGroup();
    co_return joined;
}

QCoro::Task<Group> ChatController::_withAdmissionFloor(Group group, Json answer) {
    // A history floor sent by the service wins; otherwise the locally saved admission entry
    // supplies historySince and joinedAt, and each field it lacks keeps the group's own value.
    if (answer.is_object() && answer.contains("historySince")) co_return group;
    LiveOperation live(this);
    const auto admission = co_await store_->readState(stateName(kAdmissionStatePrefix, group));
    if (!admission) co_return group;
    group.historySince = numberAt(*admission, "historySince").value_or(group.historySince);
    group.joinedAt = numberAt(*admission, "joinedAt").value_or(group.joinedAt);
    co_return group;
}

// ---- Opening and closing ----

QCoro::Task<void> ChatController::openGroup(Group group, bool waitForDrawing) {
    LiveOperation live(this);
    co_await closeGroup();
    // The generation is read after closeGroup has advanced it, so any later open or close makes
    // each check below end this open.
    const int chat = chatGeneration_;
    waitForDrawing_ = waitForDrawing;
    // A stored key only marks its epoch as held here; the key itself is not kept.
    if (auto key = co_await store_->groupKey(group)) {
        heldGroupKeys_.insert(heldGroupKeyTag(group.storageId(), group.keyEpoch));
    }
    // Each await may close or replace the chat, so the generation is compared again after every
    // one.
    if (disposed_ || chatGeneration_ != chat) co_return;
    activeGroup_ = group;
    unseenGroupIds_.erase(group.groupId);

    auto stored = co_await store_->members(group);
    if (disposed_ || chatGeneration_ != chat) co_return;
    members_ = memberMapWithSelf(stored);

    co_await _loadMessages(group, true);
    // Closed or replaced meanwhile (its newest messages may have been on screen already).
    if (disposed_ || chatGeneration_ != chat) co_return;
    changed();
    // Networking starts only when participation is allowed and the group is not left.
    if (participationAllowed() && !isGroupLeft(group)) _startGroupNetworking(group);
}

QCoro::Task<void> ChatController::closeGroup() {
    LiveOperation live(this);
    cancelPendingReceipts();
    // Advancing both generations makes open calls and RTC work still in flight stop at their next
    // check.
    chatGeneration_ += 1;
    rtcGeneration_ += 1;
    syncTimer_.stop();
    // The session is taken out first so the shared state is fully cleared before its stop is
    // awaited.
    auto session = std::move(peerSession_);
    peerSession_.reset();
    activeGroup_.reset();
    visibleChat_.reset();
    receiptedMessageIds_.clear();
    messages_.clear();
    ++messagesRevision_;
    messagesComplete_ = true;
    waitForDrawing_ = false;
    // A pending wait for drawing is released, so whoever awaits it does not hang once the chat is
    // gone.
    if (newestDrawn_) std::exchange(newestDrawn_, nullptr)->set();
    members_.clear();
    quarantinedCount_ = 0;
    p2pReceived_.clear();
    p2pReceivedOrder_.clear();
    _dropOpenedCache();
    openedCacheGroup_.clear();
    listed_ = ListedChat();
    connectionReport_ = initialConnectionReport();
    if (session) co_await session->stop();
    changed();
}

void ChatController::messagesDrawn(const std::string& storageId) {
    // Only signals when the drawn messages belong to the active group.
    if (newestDrawn_ && activeGroup_ && activeGroup_->storageId() == storageId) newestDrawn_->set();
}

// ---- Leaving ----

QCoro::Task<bool> ChatController::leaveActiveGroup(std::string storageId) {
    LiveOperation live(this);
    // 1.
    if (!activeGroup_ || activeGroup_->storageId() != storageId) {
        throw ApiException("当前群已变化，请重新打开退群操作");
    }
    // Only one leave or delete runs at a time across all groups.
    if (!leaving_.empty()) throw ApiException(kLeavingMessage);
    const Group group = *activeGroup_;
    // 2.
    if (departures_.contains(storageId)) co_return co_await _confirmDeparture(group);
    // 3.
    leaving_.insert(storageId);
    // Presence and pending receipts for the group stop before the leave is written.
    presence_->remove(storageId);
    cancelPendingReceipts();
    changed();
    // The failure is captured so leaving_ is cleared and listeners notified on both success and
    // failure before it is rethrown.
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await runLeave(group);
    } catch (...) {
        failure = std::current_exception();
    }
    // 6.
    leaving_.erase(storageId);
    changed();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<bool> ChatController::runLeave(Group group) {
    LiveOperation live(this);
    const std::string storageId = group.storageId();
    // 4.
    auto action = [this, group, storageId]() -> QCoro::Task<void> {
        // Each leave gets a fresh leaveId; the service must echo it, and later steps compare it to
        // tell this leave from a newer one.
        const std::string leaveId = uuidV4();
        // The leave is written locally before the service is told, and stays pending until
        // confirmed.
        co_await store_->markGroupLeft(group, leaveId);
        departures_[storageId] =
            Json{{"leaveId", leaveId}, {"groupId", group.groupId}, {"server", group.server}, {"pending", true}};
        pendingRejoins_.erase(storageId);
        co_await store_->deleteState(stateName(kRejoinStatePrefix, group));
        forgetGroupState(group);
        _invalidateNetwork();
        co_await _reloadGroups();
        co_await _loadMessages(group);
    };
    // Runs through _serializeSend, as the alias limit change does, so these local steps run as one
    // queued action.
    co_await _serializeSend<void>(std::move(action));
    // 5.
    co_await networkReset_.drained();
    // False means the local leave stands but the service has not confirmed it yet.
    const bool result = co_await _confirmDeparture(group);
    reconnect();
    co_return result;
}

// Clears the per-group caches, notification baseline, unseen flag and notifications; both leave
// and delete use it.
void ChatController::forgetGroupState(const Group& group) {
    const std::string storageId = group.storageId();
    memberCache_.erase(storageId);
    notificationBaseline_.erase(storageId);
    unseenGroupIds_.erase(group.groupId);
    if (notifications_) notifications_->clearGroup(storageId);
    if (pendingNotificationGroupId_ == group.groupId) pendingNotificationGroupId_.reset();
}

QCoro::Task<bool> ChatController::_confirmDeparture(Group group) {
    const std::string storageId = group.storageId();
    const auto record = departures_.find(storageId);
    // No record, or one already confirmed, needs no request and counts as done.
    if (record == departures_.end() || !isTrue(record->second, "pending")) co_return true;
    LiveOperation live(this);
    auto running = departureConfirmations_.find(storageId);
    SharedTask<bool> confirmation;
    // Callers for the same group share one running confirmation instead of each sending its own
    // request.
    if (running != departureConfirmations_.end() && !running->second.done()) {
        confirmation = running->second;
    } else {
        confirmation = SharedTask<bool>(runDepartureConfirmation(group));
        // A task that already finished has run its Forget guard, so storing it would leave an
        // entry nothing removes.
        if (!confirmation.done()) departureConfirmations_[storageId] = confirmation;
    }
    co_return co_await confirmation.wait();
}

QCoro::Task<bool> ChatController::runDepartureConfirmation(Group group) {
    LiveOperation live(this);
    const std::string storageId = group.storageId();
    // The guard erases the shared entry on every exit, whether by co_return or by an exception.
    struct Forget {
        ChatController* self;
        std::string storageId;
        ~Forget() { self->departureConfirmations_.erase(storageId); }
    } forget{this, storageId};
    try {
        // 1.
        if (!api_ || api_->server().toStdString() != group.server) co_return false;
        const auto record = departures_.find(storageId);
        // A missing record means another step already finished this departure.
        if (record == departures_.end()) co_return true;
        const std::string leaveId = textAt(record->second, "leaveId").value_or("");
        // 2.
        const auto client = api_;
        Json body{{"leaveId", leaveId}};
        const Json answer = co_await client->request(QStringLiteral("POST"),
                                                     groupPath(group.groupId, QStringLiteral("/leave")), std::move(body));
        // The answer must state left=true and echo the same leaveId and groupId; anything else is
        // thrown into the handler below as a failure.
        if (!isTrue(answer, "left") || textAt(answer, "leaveId") != leaveId || textAt(answer, "groupId") != group.groupId) {
            throw FormatError("退群确认无效，稍后重试");
        }
        // 3.
        co_await store_->confirmGroupLeft(group, leaveId);
        // pending is cleared only if the record still holds this leaveId, so a newer leave
        // recorded meanwhile stays pending.
        if (auto current = departures_.find(storageId);
            current != departures_.end() && textAt(current->second, "leaveId") == leaveId) {
            current->second["pending"] = false;
        }
        _updateBackgroundConnection();
        changed();
        co_return true;
    } catch (...) {
        // 4.
        if (!disposed_ && server_ == group.server) {
            // The message and retry are only for the current server of a live controller; the
            // result is false either way.
            error_ = "已在本机退出，联网后会自动完成退群：" + friendly(std::current_exception());
            _scheduleOutboxRetry();
            changed();
        }
        co_return false;
    }
}

QCoro::Task<void> ChatController::_flushDepartures(std::shared_ptr<ApiClient> client, int generation) {
    LiveOperation live(this);
    // Iterates a copy because each confirmation awaits and the map can change meanwhile.
    const auto snapshot = departures_;
    for (const auto& [storageId, record] : snapshot) {
        if (!_current(client, generation)) co_return;
        // Skips records of other servers and those already confirmed.
        if (textAt(record, "server") != client->server().toStdString() || !isTrue(record, "pending")) continue;
        co_await _confirmDeparture(placeholderGroup(record));
    }
}

// ---- Deleting ----

QCoro::Task<void> ChatController::deleteGroupLocallyAndLeave(std::string storageId) {
    LiveOperation live(this);
    // 1.
    if (!leaving_.empty()) throw ApiException(kLeavingMessage);
    const std::string server = server_;
    auto rows = co_await store_->groups(server);
    // The server and leave state are checked again after the await, since either may have changed
    // during it.
    if (disposed_ || server != server_ || !leaving_.empty()) throw ApiException("当前连接已变化，请重试");
    // 2.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Group& g) { return g.storageId() == storageId; });
    // A group missing from the list whose departure record is marked deleted only needs its
    // remaining local cleanup.
    if (row == rows.end()) {
        const auto record = departures_.find(storageId);
        if (record != departures_.end() && isTrue(record->second, "deleted")) {
            co_await _finishLocalDeletion(placeholderGroup(record->second));
            co_return;
        }
        throw ApiException("此聊天空间已变化，请刷新后重试");
    }
    const Group group = *row;
    // 3.
    leaving_.insert(storageId);
    presence_->remove(storageId);
    if (isActive(group)) cancelPendingReceipts();
    changed();
    std::exception_ptr failure;
    try {
        co_await runDelete(group);
    } catch (...) {
        failure = std::current_exception();
    }
    // 6.
    leaving_.erase(storageId);
    // Reconnects on success and failure alike, since the delete invalidated the network.
    reconnect();
    changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ChatController::runDelete(Group group) {
    LiveOperation live(this);
    // 4.
    auto action = [this, group]() -> QCoro::Task<void> {
        const std::string storageId = group.storageId();
        // The deletion is marked with a fresh leave ID, then departures_ is reloaded from the
        // store rather than edited in memory.
        co_await store_->markGroupDeleted(group, uuidV4());
        departures_ = co_await store_->groupDepartures();
        pendingRejoins_.erase(storageId);
        // Drops held tags for each epoch of this group: the test matches tags that begin with the
        // storageId and a colon, so for "g1" the tag "g1:3" is erased and "g10:1" kept.
        for (auto it = heldGroupKeys_.begin(); it != heldGroupKeys_.end();) {
            it = it->rfind(storageId + ":", 0) == 0 ? heldGroupKeys_.erase(it) : std::next(it);
        }
        forgetGroupState(group);
        _invalidateNetwork();
        if (isActive(group)) co_await closeGroup();
        co_await _reloadGroups();
        // Local data is removed before the service confirms the leave.
        co_await _finishLocalDeletion(group);
    };
    co_await _serializeSend<void>(std::move(action));
    // 5.
    co_await networkReset_.drained();
    // The result is ignored; an unconfirmed departure stays pending for _flushDepartures.
    co_await _confirmDeparture(group);
}

QCoro::Task<void> ChatController::_finishLocalDeletion(Group group) {
    LiveOperation live(this);
    // Media, keys and group rows go in that order; if a step throws the later ones do not run, and
    // _resumeLocalDeletions retries records still marked for cleanup.
    co_await deleteGroupMedia(group);
    co_await store_->deleteGroupKeys(group);
    co_await store_->finishGroupDeletion(group);
    departures_ = co_await store_->groupDepartures();
}

QCoro::Task<void> ChatController::_resumeLocalDeletions() {
    LiveOperation live(this);
    const auto snapshot = departures_;
    for (const auto& [storageId, record] : snapshot) {
        if (!isTrue(record, "deleted") || !isTrue(record, "cleanupPending")) continue;
        // Each cleanup is tried on its own, so one failure sets error_ without stopping the others
        // or throwing.
        try {
            co_await _finishLocalDeletion(placeholderGroup(record));
        } catch (...) {
            error_ = "聊天空间已退出，部分本地数据尚未清理；重新打开后会继续清理。";
        }
    }
}

// ---- The group list ----

QCoro::Task<void> ChatController::refreshGroups(std::shared_ptr<ApiClient> client) {
    if (!api_ || disposed_ || !networkAllowed_) co_return;
    LiveOperation live(this);
    if (!client) client = api_;
    const int generation = networkGeneration_;
    // Only the newest refresh may replace presence; an older answer arriving late sees a different
    // token.
    presenceRequest_ += 1;
    const int presenceRequest = presenceRequest_;
    const std::int64_t requestTime = presence_->now();
    // Rejoin intents are snapshot before the request, so only joins already pending when it was
    // sent can be confirmed by its answer.
    const auto intents = pendingRejoins_;
    groupsRequestedAt_ = requestTime;
    const Json answer = co_await client->request(QStringLiteral("GET"), QStringLiteral("/v1/groups"));
    if (!_current(client, generation)) co_return;
    // A missing or non-array "groups" is read as an empty list.
    const Json summaries = answer.contains("groups") && answer["groups"].is_array() ? answer["groups"] : Json::array();
    co_await _acceptGroupSummaries(client, generation, summaries, requestTime, intents, presenceRequest, true);
    if (!_current(client, generation)) co_return;
    // Watches are enabled only when the service reports watchVersion exactly 1.
    watchesEnabled_ = answer.contains("watchVersion") && answer["watchVersion"] == 1;
    groupsRefreshedAt_ = presence_->now();
    _reconcileWatches(client, generation, summaries);
}

QCoro::Task<void> ChatController::_acceptGroupSummaries(std::shared_ptr<ApiClient> client, int generation,
                                                        Json summaries, std::int64_t requestTime,
                                                        std::map<std::string, Json> intentsAtRequest,
                                                        std::optional<int> presenceRequest, bool replacePresence) {
    LiveOperation live(this);
    const std::string server = client->server().toStdString();
    std::map<std::string, Json> kept;
    for (const Json& summary : summaries) {
        if (!_current(client, generation)) co_return;
        // 1.
        Group group = co_await _withAdmissionFloor(Group::fromJson(summary, server), summary);
        if (!_current(client, generation)) co_return;
        const std::string storageId = group.storageId();
        // 2.
        if (isGroupLeft(group)) {
            // A group left locally is skipped unless the list confirms a rejoin: the intent
            // existed at request time, the departure is confirmed, no leave is running, the
            // intent, departure and current rejoin share one leaveId, and the service epoch is at
            // least the intent's.
            const auto intent = intentsAtRequest.find(storageId);
            const auto record = departures_.find(storageId);
            const auto rejoin = pendingRejoins_.find(storageId);
            const bool confirmsRejoin =
                intent != intentsAtRequest.end() && record != departures_.end() && !isTrue(record->second, "pending") &&
                !leaving_.contains(storageId) && textAt(intent->second, "leaveId").has_value() &&
                textAt(intent->second, "leaveId") == textAt(record->second, "leaveId") &&
                rejoin != pendingRejoins_.end() && textAt(rejoin->second, "leaveId") == textAt(intent->second, "leaveId") &&
                group.keyEpoch >= numberAt(intent->second, "keyEpoch").value_or(0);
            if (!confirmsRejoin) continue;
            const std::string leaveId = *textAt(record->second, "leaveId");
            // A rejoin whose join answer was lost is completed here from the pending key, as join
            // itself would have done.
            co_await store_->recoverPendingKey(group);
            // A stale connection or a leave started meanwhile ends the whole acceptance, not just
            // this group.
            if (!_current(client, generation) || leaving_.contains(storageId)) co_return;
            co_await store_->finishGroupJoin(group, leaveId);
            notificationBaseline_[storageId] = group.lastSeq;
            allowGroupMedia(group);
            departures_.erase(storageId);
            pendingRejoins_.erase(storageId);
            co_await store_->deleteState(stateName(kRejoinStatePrefix, group));
        }
        // 3.
        co_await store_->recoverPendingKey(group);
        co_await store_->saveGroup(group);
        // 4.
        if (!isGroupLeft(group)) {
            // try_emplace keeps an existing baseline, so only groups new to this session start at
            // their latest sequence.
            notificationBaseline_.try_emplace(storageId, group.lastSeq);
            kept[storageId] = summary;
        }
        // 5.
        co_await store_->deleteState(stateName(kAdmissionStatePrefix, group));
    }
    co_await _reloadGroups();
    if (!_current(client, generation)) co_return;
    // Presence is taken only from the newest request, or when no token was given, and only while
    // networking and participation are allowed.
    if ((!presenceRequest || *presenceRequest == presenceRequest_) && networkAllowed_ && participationAllowed()) {
        std::map<std::string, Json> present;
        // Presence covers only groups both kept from this answer and present after the reload.
        for (const auto& group : groups_) {
            if (auto it = kept.find(group.storageId()); it != kept.end()) present.emplace(it->first, it->second);
        }
        presence_->accept(present, replacePresence, requestTime);
    }
    if (activeGroup_) {
        const Group fresh = _currentGroup(*activeGroup_);
        // A changed key epoch, membership revision, rekey flag or minimum build invalidates the
        // open chat and RTC work and stops the peer session.
        if (fresh.keyEpoch != activeGroup_->keyEpoch || fresh.membershipRevision != activeGroup_->membershipRevision ||
            fresh.rekeyRequired != activeGroup_->rekeyRequired || fresh.minClientBuild != activeGroup_->minClientBuild) {
            chatGeneration_ += 1;
            rtcGeneration_ += 1;
            stopPeerSession();
        }
        activeGroup_ = fresh;
    }
    online_ = true;
    changed();
}

// ---- Members ----

QCoro::Task<void> ChatController::_refreshMembers(Group group, bool autoRekey, std::shared_ptr<ApiClient> client) {
    LiveOperation live(this);
    // 1.
    if (!client) client = api_;
    const int generation = networkGeneration_;
    _checkClient(client, group, generation);
    const Json answer = co_await client->request(QStringLiteral("GET"), groupPath(group.groupId));
    _checkClient(client, group, generation);
    // 2.
    const Group fresh = Group::fromJson(answer, group.server);
    {
        const Group known = _currentGroup(group);
        // The service may not move backwards: if the stored group is at epoch 4 and the answer
        // says 3, syncing stops with an error.
        if (fresh.keyEpoch < known.keyEpoch || fresh.membershipRevision < known.membershipRevision) {
            throw FormatError("群密钥版本发生回退，已停止同步");
        }
    }
    // 3.
    co_await store_->saveGroup(fresh);
    _checkClient(client, group, generation);
    co_await _reloadGroups();
    _checkClient(client, group, generation);
    const Group current = _currentGroup(group);
    // A mismatch after the reload means another update landed during the awaits.
    if (current.keyEpoch != fresh.keyEpoch || current.membershipRevision != fresh.membershipRevision) {
        throw ApiException("群成员已变化，请重新同步");
    }
    // 4.
    if (isActive(group)) {
        if (current.keyEpoch != activeGroup_->keyEpoch) {
            chatGeneration_ += 1;
            rtcGeneration_ += 1;
            stopPeerSession();
        }
        activeGroup_ = current;
    }
    // 5.
    std::vector<Member> members;
    // A missing or non-array member list is saved as empty.
    if (answer.contains("members") && answer["members"].is_array()) {
        for (const Json& entry : answer["members"]) {
            Member member = Member::fromJson(entry);
            // Each device ID must equal the hash of its decoded public key; one bad entry rejects
            // the whole list.
            const auto key = tryUnb64(member.publicKey);
            if (!key || crypto_.hash(*key) != member.deviceId) throw FormatError("群成员身份无效");
            members.push_back(std::move(member));
        }
    }
    // 6.
    _checkClient(client, group, generation);
    co_await store_->saveMembers(group, members, identity_.deviceId);
    _checkClient(client, group, generation);
    // 7.
    const Group after = _currentGroup(group);
    // Checked again because saving the members awaited.
    if (after.keyEpoch != fresh.keyEpoch || after.membershipRevision != fresh.membershipRevision) {
        throw ApiException("群成员已变化，请重新同步");
    }
    memberCache_[group.storageId()] = members;
    if (isActive(group)) {
        members_.clear();
        for (const auto& member : members) members_.emplace(member.deviceId, member);
        changed();
    }
    // With no rekey needed the key is synced; otherwise only the owner rekeys, and only when
    // autoRekey is set.
    if (!after.rekeyRequired) {
        co_await _syncGroupKey(after, members, client, generation);
    } else if (autoRekey && after.ownerId == identity_.deviceId) {
        co_await _runRekey(after);
    }
}

}  // namespace hushwren
