// Sending: every text, voice message, reaction and read receipt is sealed, written to the outbox
// as a "pending" row, shown at once, offered to the open chat's peers and then posted by the
// outbox flush, which retries with backoff until the service stores it (or retires it when its
// key epoch is no longer the group's). User sends run one at a time on the send chain, so each
// consumes exactly one step of the temporary-ID state.
#include <algorithm>

#include "core/emoji_catalog.h"
#include "core/errors.h"
#include "core/group_key_names.h"
#include "core/reaction_emoji.h"
#include "core/reactions.h"
#include "core/random.h"
#include "core/text.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/peer_session.h"
#include "services/store/message_row.h"

namespace hushwren {

using engine_detail::armTimer;
using engine_detail::kChatClosedMessage;
using engine_detail::groupPath;
using engine_detail::numberAt;

namespace {

// Thrown when a group has no stored key.
constexpr const char* kKeyUnavailableMessage = "群密钥不可用";
constexpr const char* kQuickLikeEmoji = "\u2665\uFE0F";
// Upper bound on message ids waiting in pendingReceipts_, and on the new ids one visibility call
// may count.
constexpr std::size_t kMaxPendingReceipts = 256;
// Upper bound on message ids carried by one read receipt.
constexpr std::size_t kMaxReceiptIds = 64;

// Decides which failures set a voice message aside instead of failing the whole flush: format
// errors, the two media codes, or status 404, 405 or 415. A missing status counts as 0.
bool isMediaFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError&) {
        return true;
    } catch (const ApiException& e) {
        const auto status = e.status().value_or(0);
        return e.code() == "media_storage_full" || e.code() == "media_not_found" || status == 404 || status == 405 ||
               status == 415;
    } catch (...) {
        return false;
    }
}

// A 404, 405 or 415 without the media_not_found code becomes a message that the service lacks
// voice support while text can still be sent. Every other failure is returned unchanged.
std::exception_ptr mediaFailureToShow(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        const auto status = e.status().value_or(0);
        if ((status == 404 || status == 405 || status == 415) && e.code() != "media_not_found") {
            return std::make_exception_ptr(ApiException("当前服务尚不支持变声语音，请管理员升级；文字仍可发送"));
        }
    } catch (...) {
    }
    return failure;
}

}  // namespace

// ---- Checks ----

bool ChatController::canSendToGroup(const Group& group) const {
    // The checks run against both the given copy and the current record of the group.
    if (!participationAllowed() || isGroupLeft(group)) return false;
    const Group current = _currentGroup(group);
    if (group.rekeyRequired || current.rekeyRequired) return false;
    if (group.keyEpoch <= 0 || group.server != server_) return false;
    // Only protocol 2, privacy epoch 2 and a required build of at most 12 can be sent to.
    if (group.protocolVersion != 2 || group.privacyEpoch != 2 || group.minClientBuild > 12) return false;
    // The held-key tag is built from storage id and epoch. The epoch must also equal the current
    // record's, so a stale Group copy with an older epoch fails here.
    return heldGroupKeys_.contains(heldGroupKeyTag(group.storageId(), group.keyEpoch)) &&
           group.keyEpoch == current.keyEpoch;
}

// Called again after each await. The chat generation captured at the start makes any chat switch
// fail, even a switch back to the same group; expected, when given, pins the storage id as well.
void ChatController::_checkSendContext(const Group& group, int chat, const std::optional<std::string>& expected) {
    if (disposed_) throw StateError("Controller closed");
    if (!isActive(group) || chatGeneration_ != chat || (expected && *expected != group.storageId())) {
        throw ApiException("聊天已切换，请在原群重新操作");
    }
    _requireGroupSend(group);
}

// Asks for the group key without naming an epoch and turns a missing key into an ApiException.
QCoro::Task<SecretBytes> ChatController::requireCurrentKey(Group group) {
    auto key = co_await store_->groupKey(group);
    if (!key) throw ApiException(kKeyUnavailableMessage);
    co_return std::move(*key);
}

// Returns nullopt when the sender is not a member or no key is stored for the envelope's epoch. A
// cache hit needs the cache to belong to this group, the same envelope text and the same sender
// key.
QCoro::Task<std::optional<Json>> ChatController::openStoredRow(Group group, MessageRow row,
                                                               std::map<std::string, Member> members) {
    Envelope envelope = Envelope::fromJsonText(row.envelope);
    const auto sender = members.find(envelope.senderId);
    if (sender == members.end()) co_return std::nullopt;
    if (openedCacheGroup_ == group.storageId()) {
        if (auto cached = openedCache_.find(row.messageId); cached != openedCache_.end() &&
                                                              cached->second.sameText(row.envelope) &&
                                                              cached->second.senderKey == sender->second.publicKey) {
            co_return Json(cached->second.payload);  // a copy: co_return would move the cached one out
        }
    }
    const auto key = co_await store_->groupKey(group, envelope.keyEpoch);
    if (!key) co_return std::nullopt;
    co_return crypto_.decrypt(envelope, key->view(), sender->second.publicKey, group.groupId);
}

// A reply target must be a stored row of this group whose signed id matches, which can be
// decrypted with a known sender key and key, and which is not a reaction. Each failure is a
// FormatError.
QCoro::Task<void> ChatController::_validateReplyTarget(Group group, std::optional<std::string> target) {
    if (!target) co_return;
    LiveOperation live(this);
    // 1.
    const auto row = co_await store_->messageRecord(group, *target);
    if (!row) throw FormatError("引用消息不在当前群的有效记录中");
    // 2.
    const Envelope envelope = Envelope::fromJsonText(row->envelope);
    if (envelope.messageId != *target) throw FormatError("引用消息记录与签名不一致");
    // 3.
    std::optional<std::string> senderKey;
    if (envelope.senderId == identity_.deviceId) {
        senderKey = identity_.publicKey;
    } else {
        // Other senders' keys come from the stored member list; an unknown sender leaves senderKey
        // empty and fails below.
        const auto stored = co_await store_->members(group);
        for (const auto& member : stored) {
            if (member.deviceId == envelope.senderId) senderKey = member.publicKey;
        }
    }
    const auto key = co_await store_->groupKey(group, envelope.keyEpoch);
    if (!senderKey || !key) throw FormatError("引用消息尚未解密，请同步后重试");
    // 4.
    const Json payload = crypto_.decrypt(envelope, key->view(), *senderKey, group.groupId);
    // Read receipts are also reaction-typed, so they cannot be replied to either.
    if (payload.contains("type") && payload["type"] == "reaction") throw FormatError("只能引用文字或语音消息");
}

// ---- Steps every new message takes ----

QCoro::Task<ChatController::SendStart> ChatController::_startSend(Group group, int chat,
                                                                  std::optional<std::string> expected,
                                                                  std::optional<std::string> replyTo) {
    _checkSendContext(group, chat, expected);
    co_await _validateReplyTarget(group, replyTo);
    // Checked again because validating the reply awaited the store, and the chat may have changed
    // meanwhile.
    _checkSendContext(group, chat, expected);
    SendStart start;
    // The restored alias state text is kept so that it can be stored with the queued row.
    start.aliasText = co_await _restoreAliasState();
    start.key = co_await requireCurrentKey(group);
    co_return start;
}

QCoro::Task<void> ChatController::_queueSealed(Group group, int chat, std::optional<std::string> expected,
                                               std::optional<std::string> aliasText, Envelope envelope,
                                               AliasRotationState next) {
    // The next alias state is sealed with the identity and passed in the same store call as the
    // envelope, so the queued row and the consumed alias step go in together.
    const std::string sealed = crypto_.sealAliasState(identity_, next.toJson());
    _checkSendContext(group, chat, expected);
    co_await store_->queueWithAliasState(group, envelope, aliasText, sealed, identity_.deviceId);
}

// ---- Text ----

QCoro::Task<void> ChatController::send(std::string text, std::optional<std::string> expected,
                                       std::optional<std::string> replyTo) {
    if (!activeGroup_) throw ApiException(kChatClosedMessage);
    LiveOperation live(this);
    const Group group = *activeGroup_;
    const int chat = chatGeneration_;
    // The group and chat generation are captured at call time; _serializeSend runs the action on
    // the send chain, after earlier sends.
    auto action = [this, group, chat, expected, replyTo, text]() -> QCoro::Task<void> {
        LiveOperation live(this);
        // 1.-3.
        const SendStart start = co_await _startSend(group, chat, expected, replyTo);
        // 4.
        const auto step = aliasState_->consume();
        // 5.
        Envelope envelope = crypto_.encrypt(group.groupId, start.key.view(), identity_, group.keyEpoch, uuidV4(),
                                            replyTo, step.alias, trimWhiteSpace(text));
        // 6.-7.
        co_await _queueSealed(group, chat, expected, start.aliasText, envelope, step.next);
        // 8.
        _applyAliasState(step.next);
        co_await _publishQueued(group, std::move(envelope));
    };
    co_await _serializeSend<void>(std::move(action));
}

// ---- Reactions ----

QCoro::Task<void> ChatController::toggleReaction(std::string target, std::string emoji,
                                                 std::optional<std::string> expected) {
    co_await _reactToMessage(std::move(target), std::move(emoji), std::move(expected), false);
}

QCoro::Task<void> ChatController::quickLike(std::string target, std::optional<std::string> expected) {
    // onlySet makes quickLike only add the fixed emoji; it never removes one.
    co_await _reactToMessage(std::move(target), kQuickLikeEmoji, std::move(expected), true);
}

QCoro::Task<void> ChatController::_reactToMessage(std::string target, std::string emoji,
                                                  std::optional<std::string> expected, bool onlySet) {
    // 1.
    if (!activeGroup_) {
        // Without an open chat the call does nothing, unless the caller pinned a chat, which is
        // reported as closed.
        if (expected) throw ApiException(kChatClosedMessage);
        co_return;
    }
    LiveOperation live(this);
    // 2.
    if (!EmojiCatalog::contains(emoji)) throw FormatError("不支持这个表情");
    const Group group = *activeGroup_;
    const int chat = chatGeneration_;
    auto action = [this, group, chat, expected, target, emoji, onlySet]() -> QCoro::Task<void> {
        LiveOperation live(this);
        // 3.
        _checkSendContext(group, chat, expected);
        const SecretBytes key = co_await requireCurrentKey(group);
        // 4.
        const auto members = memberMapWithSelf(co_await store_->members(group));
        const auto rows = co_await store_->messages(group);
        bool found = false;
        std::vector<ReactionEvent> own;
        for (const auto& row : rows) {
            auto payload = co_await openStoredRow(group, row, members);
            if (!payload) continue;
            const bool reaction = payload->contains("type") && (*payload)["type"] == "reaction";
            if (row.messageId == target && !reaction) found = true;
            if (reaction && !ReadReceiptEvent::isPayload(*payload) && (*payload)["targetMessageId"] == target) {
                const Envelope envelope = Envelope::fromJsonText(row.envelope);
                if (envelope.senderId == identity_.deviceId) own.push_back(ReactionEvent::fromPayload(envelope, *payload));
            }
        }
        // 5.
        if (!found) throw FormatError("目标消息不在当前群的有效记录中");
        // 6.
        std::optional<ReactionEvent> ownLatest;
        for (const auto& event : own) {
            // Keeps the own reaction that supersedes all others, the one currently shown.
            if (!ownLatest || event.supersedes(*ownLatest)) ownLatest = event;
        }
        _checkSendContext(group, chat, expected);
        const bool shows = ownLatest && ownLatest->emoji == emoji;
        // 7.
        if (onlySet && shows) co_return;
        // 8.
        const bool remove = !onlySet && shows;
        Json payload = Json::object();
        payload["type"] = "reaction";
        payload["targetMessageId"] = target;
        const Json fields = ReactionEmoji::payloadFields(remove ? std::nullopt : std::optional(emoji));
        for (const auto& [field, value] : fields.items()) payload[field] = value;
        payload["counter"] = ownLatest ? ownLatest->counter + 1 : 1;
        payload["createdAt"] = nowMs();
        Envelope envelope = crypto_.encryptPayload(group.groupId, key.view(), identity_, group.keyEpoch, uuidV4(), payload);
        _checkSendContext(group, chat, expected);
        // Reactions carry no alias step, so they are queued without alias state.
        co_await store_->queue(group, envelope);
        co_await _publishQueued(group, std::move(envelope));
    };
    co_await _serializeSend<void>(std::move(action));
}

// ---- Read receipts ----

void ChatController::_findMessage(const std::string& id, std::vector<std::size_t>& positions) {
    const std::hash<std::string> hash;
    if (positionsRevision_ != messagesRevision_) {
        messagePositions_.clear();
        messagePositions_.reserve(messages_.size());
        for (std::size_t i = 0; i < messages_.size(); ++i) messagePositions_.emplace(hash(messages_[i].envelope.messageId), i);
        positionsRevision_ = messagesRevision_;
    }
    const auto [from, to] = messagePositions_.equal_range(hash(id));
    for (auto it = from; it != to; ++it) {
        if (it->second < messages_.size() && messages_[it->second].envelope.messageId == id) positions.push_back(it->second);
    }
}

// Ignored when the chat is hidden, no group is open, sending is not allowed or no ids are given.
// Duplicate ids collapse in the set.
void ChatController::markMessagesVisible(const std::string& storageId, const std::vector<std::string>& ids) {
    if (!_chatIsVisible(storageId) || !activeGroup_ || !canSendToGroup(*activeGroup_) || ids.empty()) return;
    const std::set<std::string> wanted(ids.begin(), ids.end());
    // 1. In list order: the positions of the wanted messages, from the index rather than a pass
    // over a list of thousands (this runs for every frame of a scroll).
    std::vector<std::size_t> positions;
    for (const auto& id : wanted) _findMessage(id, positions);
    // Sorted into list order, so earlier messages are queued first when the cap is hit.
    std::sort(positions.begin(), positions.end());
    std::size_t added = 0;
    for (const std::size_t at : positions) {
        if (added >= kMaxPendingReceipts) break;
        const ChatMessage& message = messages_[at];
        const auto& id = message.envelope.messageId;
        if (message.readByOthers || message.envelope.senderId == identity_.deviceId ||
            receiptedMessageIds_.contains(id)) {
            continue;
        }
        // Ids already pending are counted too, so the cap bounds each call's work.
        ++added;
        if (std::find(pendingReceipts_.begin(), pendingReceipts_.end(), id) == pendingReceipts_.end()) {
            pendingReceipts_.push_back(id);
        }
    }
    // 2.
    while (pendingReceipts_.size() > kMaxPendingReceipts) pendingReceipts_.erase(pendingReceipts_.begin());
    // 3.
    if (!pendingReceipts_.empty() && !receiptTimer_.isActive()) {
        // Started only when idle, so continued scrolling does not keep postponing the flush.
        receiptTimer_.start(std::chrono::milliseconds(2000 + jitter(750)));
    }
}

// The pending ids are taken and cleared at once; with no open chat they are dropped. On the send
// chain the chat is checked again, and ids are taken in list order, re-filtered and capped at 64;
// the snapshot is not kept afterwards.
QCoro::Task<void> ChatController::flushVisibleReadReceipts() {
    receiptTimer_.stop();
    if (!activeGroup_) {
        pendingReceipts_.clear();
        co_return;
    }
    LiveOperation live(this);
    const std::set<std::string> snapshot(pendingReceipts_.begin(), pendingReceipts_.end());
    pendingReceipts_.clear();
    const Group group = *activeGroup_;
    const std::string storageId = group.storageId();
    const int chat = chatGeneration_;
    auto action = [this, group, storageId, chat, snapshot]() -> QCoro::Task<void> {
        LiveOperation live(this);
        auto stillWanted = [&] { return _chatIsVisible(storageId) && chatGeneration_ == chat && canSendToGroup(group); };
        // 1.
        if (!stillWanted()) co_return;
        // 2.
        std::vector<std::string> ids;
        for (const auto& message : messages_) {
            const auto& id = message.envelope.messageId;
            if (!snapshot.contains(id) || message.readByOthers || message.envelope.senderId == identity_.deviceId ||
                receiptedMessageIds_.contains(id)) {
                continue;
            }
            ids.push_back(id);
            if (ids.size() >= kMaxReceiptIds) break;
        }
        // 3.
        if (ids.empty()) co_return;
        const auto key = co_await store_->groupKey(group);
        if (!key || !stillWanted()) co_return;
        const std::string id = uuidV4();
        Json payload = Json::object();
        payload["type"] = "reaction";
        // A fresh id serves as both the envelope id and the target, so the receipt matches no real
        // message; its content is in readReceiptV1.
        payload["targetMessageId"] = id;
        payload["action"] = "remove";
        payload["counter"] = 1;
        payload["createdAt"] = nowMs();
        payload["readReceiptV1"] = Json{{"v", 1}, {"messageIds", ids}};
        Envelope envelope = crypto_.encryptPayload(group.groupId, key->view(), identity_, group.keyEpoch, id, payload);
        if (!stillWanted()) co_return;
        co_await store_->queue(group, envelope);
        // Ids are marked only after queueing, so a receipt abandoned before that can be sent again
        // on a later visibility.
        receiptedMessageIds_.insert(ids.begin(), ids.end());
        co_await _publishQueued(group, std::move(envelope));
    };
    co_await _serializeSend<void>(std::move(action));
}

// ---- The outbox ----

QCoro::Task<void> ChatController::_publishQueued(Group group, Envelope envelope) {
    LiveOperation live(this);
    // Reloading shows the pending row at once.
    if (isActive(group)) {
        co_await _loadMessages(group);
        changed();
    }
    // Only rows of the group's current epoch are offered to peers and flushed; peers are offered
    // only for the open chat with a peer session.
    if (canSendToGroup(group) && envelope.keyEpoch == group.keyEpoch) {
        if (isActive(group) && peerSession_) peerSession_->broadcast(envelope);
        flushOutbox(group);
    }
}

// One flush runs per network generation and storage id, as in "3:" plus the storage id. A second
// caller marks the key and waits; when the run ends, it flushes again if asked and the generation
// is unchanged.
QCoro::Task<void> ChatController::flushOutbox(Group group) {
    if (isGroupLeft(group) || group.rekeyRequired || !api_ || !networkAllowed_ || disposed_ ||
        api_->server().toStdString() != group.server || !participationAllowed()) {
        co_return;
    }
    LiveOperation live(this);
    const int generation = networkGeneration_;
    const std::string key = std::to_string(generation) + ":" + group.storageId();
    if (auto running = flushesInFlight_.find(key); running != flushesInFlight_.end() && !running->second.done()) {
        flushAgain_.insert(key);
        auto flush = running->second;
        co_await flush.wait();
        co_return;
    }
    // Values are passed as coroutine parameters, which live in the frame; a capturing lambda's
    // captures would live only as long as the lambda object.
    auto run = [](ChatController* self, Group group, std::string key, int generation) -> QCoro::Task<void> {
        LiveOperation live(self);
        std::exception_ptr failure;
        try {
            co_await self->_flush(group);
        } catch (...) {
            failure = std::current_exception();
        }
        self->flushesInFlight_.erase(key);
        if (self->flushAgain_.erase(key) > 0 && generation == self->networkGeneration_) self->flushOutbox(group);
        if (failure) std::rethrow_exception(failure);
    };
    SharedTask<void> flush(run(this, group, key, generation));
    // A run that already finished has erased its key, so storing it would leave a finished entry
    // behind.
    if (!flush.done()) flushesInFlight_[key] = flush;
    co_await flush.wait();
}

QCoro::Task<void> ChatController::_flush(Group group) {
    LiveOperation live(this);
    // 1.
    const auto client = api_;
    const int generation = networkGeneration_;
    const std::string storageId = group.storageId();
    // Read once: a media retry timer armed before this flush holds back voice messages for the
    // whole run.
    const bool mediaBlocked = mediaRetryTimers_.contains(storageId) && mediaRetryTimers_[storageId]->isActive();
    std::set<std::string> skipped;
    std::exception_ptr mediaFailure;
    bool sentAny = false;
    try {
        // 2.
        while (networkAllowed_) {
            // 2.1
            _checkClient(client, group, generation);
            std::vector<Envelope> pending;
            // The outbox is read again on each pass, and skipped rows are left out, so the loop
            // ends once only those remain.
            auto queued = co_await store_->outbox(group);
            for (auto& envelope : queued) {
                if (!skipped.contains(envelope.messageId)) pending.push_back(std::move(envelope));
            }
            if (pending.empty()) break;
            // 2.2 and 2.3
            std::map<std::string, Json> payloads;
            for (const auto& envelope : pending) {
                // Rows of another epoch are not decrypted here; the pass below retires them.
                if (envelope.keyEpoch != _currentGroup(group).keyEpoch || envelope.keyEpoch <= 0) continue;
                _checkClient(client, group, generation);
                _requireGroupSend(group);
                const auto key = co_await store_->groupKey(group, envelope.keyEpoch);
                if (!key) throw ApiException("缺少群密钥，已保留待发消息");
                // Decrypted with the own key, only to learn each row's type.
                payloads[envelope.messageId] = crypto_.decrypt(envelope, key->view(), identity_.publicKey, group.groupId);
            }
            // 2.4 Text, voice and reactions in queue order first, read receipts last.
            std::stable_sort(pending.begin(), pending.end(), [&](const Envelope& a, const Envelope& b) {
                auto receipt = [&](const Envelope& e) {
                    const auto p = payloads.find(e.messageId);
                    return p != payloads.end() && ReadReceiptEvent::isPayload(p->second);
                };
                // a sorts before b only when a is not a receipt and b is; rows without a decrypted
                // payload count as non-receipts.
                return !receipt(a) && receipt(b);
            });
            // 2.5
            for (const auto& envelope : pending) {
                // 2.5.1
                _checkClient(client, group, generation);
                const Group current = _currentGroup(group);
                if (envelope.keyEpoch != current.keyEpoch || envelope.keyEpoch <= 0) {
                    co_await store_->markRetired(group, envelope.messageId);
                    continue;
                }
                // 2.5.2
                _requireGroupSend(group);
                // 2.5.3
                const auto payload = payloads.find(envelope.messageId);
                std::optional<VoiceAttachment> voice;
                if (payload != payloads.end() && payload->second.contains("type") && payload->second["type"] == "voice") {
                    voice = VoiceAttachment::fromJson(payload->second["voice"]);
                    // After one media failure, or while a retry timer is armed, the remaining
                    // voice rows wait for the media retry.
                    if (mediaFailure || mediaBlocked) {
                        skipped.insert(envelope.messageId);
                        continue;
                    }
                    try {
                        co_await ensureVoiceUploaded(client, group, *voice, generation);
                    } catch (...) {
                        const auto failure = std::current_exception();
                        _checkClient(client, group, generation);
                        // Only media failures are set aside; any other upload failure ends the
                        // whole flush.
                        if (!isMediaFailure(failure)) throw;
                        skipped.insert(envelope.messageId);
                        mediaFailure = mediaFailureToShow(failure);
                        continue;
                    }
                }
                // 2.5.4
                _checkClient(client, group, generation);
                _requireGroupSend(group);
                const Json answer = co_await client->request(QStringLiteral("POST"),
                                                             groupPath(group.groupId, QStringLiteral("/messages")),
                                                             envelope.toJson());
                _checkClient(client, group, generation);
                // A missing seq or storedAt is stored as 0.
                co_await store_->markStored(group, envelope.messageId, numberAt(answer, "seq").value_or(0),
                                            numberAt(answer, "storedAt").value_or(0));
                // 2.5.5
                if (voice) {
                    try {
                        // The message is already stored, so a failure to mark its voice is
                        // ignored.
                        co_await markVoiceStored(group, *voice);
                    } catch (...) {
                    }
                }
                // 2.5.6
                sentAny = true;
            }
        }
        // 3.
        _checkClient(client, group, generation);
        if (sentAny) {
            online_ = true;
            // One stored message resets the outbox backoff to 2 seconds.
            outboxRetrySeconds_ = 2;
        }
        if (mediaFailure) {
            error_ = friendly(mediaFailure) + "；语音保留在待发队列，其他消息可以继续发送";
            _scheduleMediaRetry(group, client, generation);
        } else if (!mediaBlocked) {
            mediaRetryTimers_.erase(storageId);
            mediaRetryDelays_.erase(storageId);
        }
        if (isActive(group)) {
            co_await _loadMessages(group);
            changed();
        }
    } catch (...) {
        // 4.
        const auto failure = std::current_exception();
        // A connection change or a stale client ends the flush quietly; the new connection flushes
        // on its own.
        if (isConnectionChange(failure) || !_current(client, generation)) co_return;
        online_ = false;
        error_ = friendly(failure);
        _scheduleOutboxRetry();
        changed();
    }
}

// Delay is base seconds plus jitter, but never less than the client's quota retry-after. Base
// doubles within 2 to 60, as 2, 4, 8, 16, 32, 60, 60. When fired, the network is reset and
// reconnected rather than only flushed. An armed timer is kept.
void ChatController::_scheduleOutboxRetry() {
    if (!networkAllowed_ || disposed_ || !participationAllowed() || outboxRetryTimer_.isActive()) return;
    const std::int64_t base = outboxRetrySeconds_;
    const std::int64_t quota = api_ ? api_->quotaRetryAfter().count() : 0;
    const std::int64_t delay = std::max(base * 1000 + jitter(1000), quota);
    outboxRetrySeconds_ = std::clamp<std::int64_t>(base * 2, 2, 60);
    armTimer(outboxRetryTimer_, this, std::chrono::milliseconds(delay), [this] {
        _invalidateNetwork();
        reconnect();
    });
}

void ChatController::_scheduleMediaRetry(const Group& group, const std::shared_ptr<ApiClient>& client, int generation) {
    if (!networkAllowed_ || disposed_) return;
    const std::string storageId = group.storageId();
    auto& timer = mediaRetryTimers_[storageId];
    if (timer && timer->isActive()) return;
    const std::int64_t quota = api_ ? api_->quotaRetryAfter().count() : 0;
    const auto stored = mediaRetryDelays_.find(storageId);
    // Per group, the delay starts at 30000 ms and the stored one doubles up to 900000: 30000,
    // 60000, 120000, 240000, 480000, then 900000.
    const std::int64_t delay = std::max(stored != mediaRetryDelays_.end() ? stored->second : 30000, quota);
    mediaRetryDelays_[storageId] = std::min<std::int64_t>(delay * 2, 900000);
    timer = std::make_unique<QTimer>();
    armTimer(*timer, this, std::chrono::milliseconds(delay), [this, group, storageId, client, generation] {
        if (auto fired = mediaRetryTimers_.find(storageId); fired != mediaRetryTimers_.end()) {
            fired->second.release()->deleteLater();  // this very timer is still emitting
            mediaRetryTimers_.erase(fired);
        }
        // The flush runs only for the same client and generation that failed.
        if (networkAllowed_ && !disposed_ && client == api_ && generation == networkGeneration_) flushOutbox(group);
    });
}

// Destroying the timers cancels pending retries; the stored delays remain, so backoff goes on from
// where it was.
void ChatController::_cancelMediaRetries() { mediaRetryTimers_.clear(); }

}  // namespace hushwren
