// History sync and message loading. A sync reads the group's log forward from its cursor, page by
// page, checks every entry, stores it with its delivery state in one transaction per page and
// acknowledges what it read unless something was quarantined. Loading rebuilds the open chat's
// list from the database: envelopes are opened (each one once, thanks to a cache keyed by message
// ID with the exact envelope text and sender key), reactions and receipts are folded into the
// messages they refer to, and rows that no longer open are quarantined.
#include <algorithm>

#include "core/errors.h"
#include "core/reaction_emoji.h"
#include "core/reactions.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "services/notify/message_notification_service.h"
#include "services/store/message_row.h"

namespace hushwren {

using engine_detail::armTimer;
using engine_detail::groupPath;
using engine_detail::numberAt;
using engine_detail::numberOf;
using engine_detail::textAt;

namespace {

constexpr int kPageSize = 100;

// Rows whose signature was checked when they were written here: entries verified by history sync
// (stored; locked rows had their signature checked without a key), envelopes received from peers
// (opened before they were stored) and this device's own sealed envelopes.
bool signatureCheckedOnWrite(const std::string& state) {
    return state == message_state::kStored || state == message_state::kPending || state == message_state::kP2p ||
           state == message_state::kLocked;
}

std::string quarantineSentence(std::int64_t count, bool syncing) {
    return std::to_string(count) +
           (syncing ? " 条消息未通过验证，已隔离；其他消息仍正常同步" : " 条消息未通过验证，已隔离；其他消息仍正常显示");
}

}  // namespace

std::int64_t ChatController::refusedCount(const Group& group) const {
    const auto found = refusedEntries_.find(group.storageId());
    return found == refusedEntries_.end() ? 0 : found->second;
}

bool ChatController::_isContentPayload(const Json& payload) {
    if (!payload.contains("type") || payload["type"].is_null()) return true;
    const auto& type = payload["type"];
    return type == "text" || type == "voice";
}

// ---- Sync entry points ----

QCoro::Task<void> ChatController::syncActive() {
    if (!activeGroup_ || isGroupLeft(*activeGroup_) || !api_ || !networkAllowed_ || disposed_ ||
        !participationAllowed()) {
        co_return;
    }
    LiveOperation live(this);
    co_await _syncForGroup(*activeGroup_);
}

QCoro::Task<void> ChatController::_syncForGroup(Group group, std::optional<int> pageLimit) {
    LiveOperation live(this);
    const int generation = networkGeneration_;
    const std::string key = std::to_string(generation) + ":" + group.storageId();
    if (auto running = syncsInFlight_.find(key); running != syncsInFlight_.end() && !running->second.done()) {
        syncAgain_.insert(key);
        auto sync = running->second;
        co_await sync.wait();
        co_return;
    }
    auto run = [](ChatController* self, Group group, std::optional<int> pageLimit, std::string key,
                  int generation) -> QCoro::Task<void> {
        LiveOperation live(self);
        std::exception_ptr failure;
        try {
            co_await self->_syncGroup(group, pageLimit);
        } catch (...) {
            failure = std::current_exception();
        }
        self->syncsInFlight_.erase(key);
        if (self->syncAgain_.erase(key) > 0 && generation == self->networkGeneration_ && self->isActive(group)) {
            self->_scheduleSync();
        }
        if (failure) std::rethrow_exception(failure);
    };
    SharedTask<void> sync(run(this, group, pageLimit, key, generation));
    if (!sync.done()) syncsInFlight_[key] = sync;
    co_await sync.wait();
}

void ChatController::_scheduleSync() {
    const int generation = networkGeneration_;
    armTimer(syncTimer_, this, options_.durations.syncDebounce, [this, generation] {
        if (disposed_ || generation != networkGeneration_) return;
        auto run = [](ChatController* self, int generation) -> QCoro::Task<void> {
            LiveOperation live(self);
            try {
                co_await self->syncActive();
            } catch (...) {
                const auto failure = std::current_exception();
                if (generation != self->networkGeneration_ || self->disposed_ || isConnectionChange(failure)) co_return;
                self->online_ = false;
                self->error_ = friendly(failure);
                self->_scheduleOutboxRetry();
                self->changed();
            }
        };
        run(this, generation);
    });
}

// ---- One sync run ----

QCoro::Task<void> ChatController::_syncGroup(Group group, std::optional<int> pageLimit) {
    LiveOperation live(this);
    // 1.
    const auto client = api_;
    const int generation = networkGeneration_;
    _checkClient(client, group, generation);
    const std::string storageId = group.storageId();
    const std::int64_t start = co_await store_->cursor(group);
    _checkClient(client, group, generation);
    const std::int64_t baseline = notificationBaseline_.try_emplace(storageId, group.lastSeq).first->second;

    // 2.
    auto members = memberMapWithSelf(co_await store_->members(group));
    _checkClient(client, group, generation);
    std::set<std::string> refreshedFor;  // unknown senders a member refresh was run for

    // 3.
    std::int64_t cursor = start;
    int pages = 0;
    std::int64_t refused = 0;
    while (networkAllowed_) {
        // 3.1
        _checkClient(client, group, generation);
        const Json answer = co_await client->request(
            QStringLiteral("GET"),
            groupPath(group.groupId, QStringLiteral("/messages?after=%1&limit=%2").arg(cursor).arg(kPageSize)));
        _checkClient(client, group, generation);

        // 3.2
        const std::int64_t answerSince = numberAt(answer, "historySince").value_or(0);
        const std::int64_t answerJoined = numberAt(answer, "joinedAt").value_or(0);
        if (answerSince > group.historySince || answerJoined > group.joinedAt) {
            group = group.copyWith(std::max(group.historySince, answerSince), std::max(group.joinedAt, answerJoined));
            co_await store_->saveGroup(group);
            _checkClient(client, group, generation);
            co_await _reloadGroups();
            _checkClient(client, group, generation);
            group = _currentGroup(group);
            if (isActive(group)) activeGroup_ = group;
        }

        // 3.3 Entries below the history floor are neither checked nor stored. An entry without a
        // message ID cannot be stored at all: it is left out (and counted) so that it never holds
        // up the entries after it.
        std::vector<Json> taken;
        if (answer.contains("messages") && answer["messages"].is_array()) {
            for (const Json& entry : answer["messages"]) {
                if (group.historySince > 0) {
                    const auto storedAt = entry.is_object() && entry.contains("storedAt") ? numberOf(entry["storedAt"])
                                                                                          : std::nullopt;
                    if (!storedAt || *storedAt < group.historySince) continue;
                }
                if (!textAt(entry, "messageId")) {
                    ++refused;
                    continue;
                }
                taken.push_back(entry);
            }
        }

        // 3.4
        std::set<std::string> invalid;
        std::set<std::string> locked;
        std::vector<VoiceAttachment> ownVoice;
        std::vector<std::string> notify;
        for (const Json& entry : taken) {
            const std::string messageId = *textAt(entry, "messageId");
            std::optional<Envelope> envelope;
            try {
                envelope = Envelope::fromJson(entry);
            } catch (...) {
                invalid.insert(messageId);
                continue;
            }
            if (!members.contains(envelope->senderId) && !refreshedFor.contains(envelope->senderId)) {
                // A refresh that fails for the network fails the run (retried later); only an entry
                // whose sender stays unknown after a successful refresh is quarantined.
                refreshedFor.insert(envelope->senderId);
                co_await _refreshMembers(group, true, client);
                _checkClient(client, group, generation);
                const auto refreshed = co_await store_->members(group);
                for (const auto& member : refreshed) members[member.deviceId] = member;
                _checkClient(client, group, generation);
            }
            const auto sender = members.find(envelope->senderId);
            if (sender == members.end()) {
                invalid.insert(messageId);
                continue;
            }
            try {
                const auto key = co_await store_->groupKey(group, envelope->keyEpoch);
                _checkClient(client, group, generation);
                if (!key) {
                    if (envelope->groupId == group.groupId &&
                        crypto_.verify(sender->second.publicKey, envelope->signingText(), envelope->signature)) {
                        locked.insert(messageId);
                        continue;
                    }
                    throw FormatError("消息签名无效");
                }
                const Json payload = crypto_.decrypt(*envelope, key->view(), sender->second.publicKey, group.groupId);
                if (envelope->senderId == identity_.deviceId) {
                    if (payload.value("type", Json()) == "voice") ownVoice.push_back(VoiceAttachment::fromJson(payload["voice"]));
                    continue;
                }
                const auto seq = numberAt(entry, "seq");
                if (_isContentPayload(payload) && seq && *seq > baseline) {
                    const auto existing = co_await store_->messageRecord(group, messageId);
                    _checkClient(client, group, generation);
                    if (!existing) notify.push_back(messageId);
                }
            } catch (const ConnectionChanged&) {
                throw;
            } catch (const TransportChangedException&) {
                throw;
            } catch (...) {
                invalid.insert(messageId);
            }
        }

        // 3.5
        const auto next = numberAt(answer, "nextCursor");
        const bool hasMore = engine_detail::isTrue(answer, "hasMore");
        if (!next || *next < cursor || (hasMore && *next == cursor)) {
            throw FormatError("服务返回了无效的同步游标");
        }

        // 3.6
        _checkClient(client, group, generation);
        const std::int64_t conflicts =
            co_await store_->ingestPage(group, std::move(taken), *next, std::move(invalid), std::move(locked));
        // 3.7
        for (const auto& attachment : ownVoice) {
            try {
                co_await markVoiceStored(group, attachment);
            } catch (...) {
            }
        }
        // 3.8
        _checkClient(client, group, generation);
        for (const auto& id : notify) _notifyNewMessage(group, id);
        // 3.9
        if (conflicts > 0) {
            error_ = "发现 " + std::to_string(conflicts) + " 条冲突消息，已以验证通过的云端暂存副本为准";
        }
        // 3.10
        cursor = *next;
        pages += 1;
        if (!hasMore || (pageLimit && pages >= *pageLimit)) break;
    }

    // 4.
    const std::int64_t quarantined = co_await store_->quarantinedCount(group);
    _checkClient(client, group, generation);
    // 5.
    if (cursor > start && quarantined == 0) {
        Json body{{"seq", cursor}};
        co_await client->request(QStringLiteral("POST"), groupPath(group.groupId, QStringLiteral("/ack")),
                                 std::move(body));
    }
    // 6.
    _checkClient(client, group, generation);
    if (refused > 0) refusedEntries_[group.storageId()] += refused;
    const std::int64_t unusable = quarantined + refusedCount(group);
    if (unusable > 0) error_ = quarantineSentence(unusable, true);
    // 7.
    online_ = true;
    if (isActive(group)) {
        co_await _loadMessages(group);
        changed();
    }
}

// ---- Loading the open chat ----

QCoro::Task<void> ChatController::_loadMessages(Group group) {
    // Each load marks its end; one that a newer load of the same chat superseded waits for that
    // one, so whoever awaited a load (a send, a sync) sees a list that includes its change.
    auto mine = std::make_shared<AsyncEvent>();
    loadSettled_ = mine;
    struct Settle {
        explicit Settle(std::shared_ptr<AsyncEvent> e) : event(std::move(e)) {}
        Settle(const Settle&) = delete;
        Settle& operator=(const Settle&) = delete;
        ~Settle() { event->set(); }
        std::shared_ptr<AsyncEvent> event;
    };
    Settle settle(mine);
    const int chat = chatGeneration_;
    co_await _loadMessagesOnce(group);
    while (!disposed_ && chatGeneration_ == chat && loadSettled_ != mine && !loadSettled_->isSet()) {
        const auto newer = loadSettled_;
        co_await untilSet(newer);
    }
}

QCoro::Task<void> ChatController::_loadMessagesOnce(Group group) {
    if (disposed_ || !isActive(group)) co_return;
    LiveOperation live(this);
    const std::string storageId = group.storageId();
    // 1.
    const int chat = chatGeneration_;
    const int load = ++loadGeneration_;
    auto current = [&] { return !disposed_ && chatGeneration_ == chat && loadGeneration_ == load && isActive(group); };
    if (openedCacheGroup_ != storageId) {
        openedCache_.clear();
        openedCacheGroup_ = storageId;
    }
    // 2.
    const auto members = memberMapWithSelf(co_await store_->members(group));
    // 3.
    auto listing = co_await store_->listing(group);
    auto& rows = listing.rows;
    std::int64_t quarantined = listing.quarantined;  // 7. (with the rows quarantined below)
    if (!current()) co_return;

    // 3.1 Rows opened before with the same text and sender key come from the cache; the others are
    // parsed, and later opened, on the engine's worker threads.
    enum class Outcome { cached, parsed, unreadable, noSender, opened, failed };
    struct Work {
        Outcome outcome = Outcome::parsed;
        OpenedEnvelope* cached = nullptr;
        std::optional<Envelope> envelope;
        const Member* sender = nullptr;
        std::optional<Json> payload;
    };
    std::vector<Work> work(rows.size());
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto cached = openedCache_.find(rows[i].messageId);
        if (cached == openedCache_.end() || cached->second.envelopeText != rows[i].envelope) {
            fresh.push_back(i);
            continue;
        }
        const auto sender = members.find(cached->second.envelope.senderId);
        if (sender == members.end()) {
            work[i].outcome = Outcome::noSender;
        } else if (cached->second.senderKey == sender->second.publicKey) {
            work[i].outcome = Outcome::cached;
            work[i].cached = &cached->second;
        } else {
            work[i].envelope = cached->second.envelope;
            work[i].sender = &sender->second;
        }
    }
    const std::function<void(std::size_t)> parse = [&rows, &work, &fresh, &members](std::size_t n) {
        Work& item = work[fresh[n]];
        try {
            item.envelope = Envelope::fromJsonText(rows[fresh[n]].envelope);
        } catch (...) {
            item.outcome = Outcome::unreadable;
            return;
        }
        const auto sender = members.find(item.envelope->senderId);
        if (sender == members.end()) {
            item.outcome = Outcome::noSender;
        } else {
            item.sender = &sender->second;
        }
    };
    co_await parallel_.forEach(fresh.size(), parse);
    if (!current()) co_return;

    // The keys of every epoch in use, once each; a row without its key stays hidden (locked) until
    // the key arrives.
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    for (const auto& item : work) {
        const Envelope* envelope = item.outcome == Outcome::cached ? &item.cached->envelope
                                   : item.outcome == Outcome::parsed ? &*item.envelope
                                                                     : nullptr;
        if (!envelope || keys.contains(envelope->keyEpoch)) continue;
        const std::int64_t epoch = envelope->keyEpoch;
        auto key = co_await store_->groupKey(group, epoch);
        if (!current()) co_return;
        keys[epoch] = std::move(key);
    }

    // 3.2 Open what is not cached. Rows whose signature was checked when they were written are only
    // decrypted (which authenticates them under the group key) and validated.
    std::vector<std::size_t> toOpen;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i].outcome == Outcome::parsed && keys[work[i].envelope->keyEpoch]) toOpen.push_back(i);
    }
    const std::string& groupId = group.groupId;
    const std::function<void(std::size_t)> open = [this, &rows, &work, &toOpen, &keys, &groupId](std::size_t n) {
        const std::size_t i = toOpen[n];
        Work& item = work[i];
        try {
            const auto& key = *keys.at(item.envelope->keyEpoch);
            item.payload = signatureCheckedOnWrite(rows[i].state)
                               ? crypto_.decryptStored(*item.envelope, key.view(), item.sender->publicKey, groupId)
                               : crypto_.decrypt(*item.envelope, key.view(), item.sender->publicKey, groupId);
            item.outcome = Outcome::opened;
        } catch (...) {
            item.outcome = Outcome::failed;
        }
    };
    co_await parallel_.forEach(toOpen.size(), open);
    if (!current()) co_return;

    // 3.3 In list order: remember what was opened, quarantine what no longer opens, and sort the
    // rest into contents, reactions and read receipts.
    struct Content {
        const Json* payload;
        const Envelope* envelope;
        const MessageRow* row;
    };
    std::vector<Content> contents;
    std::vector<ReactionEvent> reactions;
    std::vector<ReadReceiptEvent> receipts;
    contents.reserve(rows.size());
    const std::uint64_t listed = ++openedListing_;
    openedCache_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MessageRow& row = rows[i];
        Work& item = work[i];
        if (item.outcome == Outcome::noSender) continue;
        if (item.outcome == Outcome::parsed) continue;  // no key for its epoch
        OpenedEnvelope* opened = nullptr;
        if (item.outcome == Outcome::cached) {
            if (!keys[item.cached->envelope.keyEpoch]) continue;
            opened = item.cached;
        } else if (item.outcome == Outcome::opened) {
            opened = &openedCache_
                          .insert_or_assign(row.messageId,
                                            OpenedEnvelope{std::move(row.envelope), item.sender->publicKey,
                                                           std::move(*item.envelope), std::move(*item.payload), 0})
                          .first->second;
        } else {
            openedCache_.erase(row.messageId);
            co_await store_->quarantine(group, row.messageId);
            if (!current()) co_return;
            ++quarantined;
            continue;
        }
        opened->listing = listed;
        const Json& payload = opened->payload;
        if (ReadReceiptEvent::isPayload(payload)) {
            receipts.push_back(ReadReceiptEvent::fromPayload(opened->envelope, payload));
        } else if (payload.contains("type") && payload["type"] == "reaction") {
            reactions.push_back(ReactionEvent::fromPayload(opened->envelope, payload));
        } else {
            contents.push_back(Content{&payload, &opened->envelope, &row});
        }
    }
    // Forget what is no longer listed (quarantined or deleted rows).
    for (auto it = openedCache_.begin(); it != openedCache_.end();) {
        it = it->second.listing == listed ? std::next(it) : openedCache_.erase(it);
    }
    // 4.
    const FoldedReactions folded = foldReactions(reactions);
    // 5.
    std::map<std::string, std::set<std::string>> readers;
    std::set<std::string> ownReceipted;
    for (const auto& receipt : receipts) {
        for (const auto& id : receipt.messageIds) {
            readers[id].insert(receipt.envelope.senderId);
            if (receipt.envelope.senderId == identity_.deviceId) ownReceipted.insert(id);
        }
    }
    // 6. Built on the worker threads, from values that stay put while they run.
    const std::string selfId = identity_.deviceId;
    const std::optional<std::string> ownName = displayName_;
    std::vector<ChatMessage> list(contents.size());
    std::vector<std::exception_ptr> failures(contents.size());
    const std::function<void(std::size_t)> build = [&](std::size_t n) {
        try {
            const Content& item = contents[n];
            const Json& payload = *item.payload;
            ChatMessage& message = list[n];
            message.envelope = *item.envelope;
            const bool voice = payload.contains("type") && payload["type"] == "voice";
            if (voice) {
                message.voice = VoiceAttachment::fromJson(payload["voice"]);
            } else {
                message.text = payload.value("text", std::string());
            }
            message.senderName = textAt(payload, "senderName");
            if (payload.contains("replyTo") && payload["replyTo"].is_object()) {
                message.replyToMessageId = textAt(payload["replyTo"], "messageId");
            }
            message.ownAliasExpired = item.envelope->senderId == selfId && message.senderName != ownName;
            message.createdAt = numberAt(payload, "createdAt").value_or(0);
            message.state =
                item.row->state == message_state::kLocked ? std::string(message_state::kStored) : item.row->state;
            if (const auto r = readers.find(item.envelope->messageId); r != readers.end()) {
                message.readByOthers = std::any_of(r->second.begin(), r->second.end(), [&](const std::string& reader) {
                    return reader != item.envelope->senderId;
                });
            }
            const auto byTarget = folded.find(item.envelope->messageId);
            message.reactions = summarizeReactions(byTarget == folded.end() ? nullptr : &byTarget->second, selfId);
        } catch (...) {
            failures[n] = std::current_exception();
        }
    };
    co_await parallel_.forEach(contents.size(), build);
    if (!current()) co_return;
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    // 8.
    messages_ = std::move(list);
    receiptedMessageIds_ = std::move(ownReceipted);
    quarantinedCount_ = quarantined;
    const std::int64_t unusable = quarantined + refusedCount(group);
    if (unusable > 0 && !policyBlock_) error_ = quarantineSentence(unusable, false);
}

void ChatController::_notifyNewMessage(const Group& group, const std::string& messageId) {
    if (disposed_ || isGroupLeft(group)) return;
    const std::string storageId = group.storageId();
    const bool unseen = !_chatIsVisible(storageId);
    if (unseen) unseenGroupIds_.insert(group.groupId);
    if (!notifications_) return;
    auto stillWanted = [self = QPointer<ChatController>(this), group] {
        return self && !self->disposed_ && group.server == self->server_ && !self->isGroupLeft(group) &&
               !self->_chatIsVisible(group.storageId());
    };
    try {
        notifications_->notifyIncoming(storageId, messageId, unseen, stillWanted, group.name);
    } catch (...) {
    }
}

}  // namespace hushwren
