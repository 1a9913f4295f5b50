// History sync and message loading. A sync reads the group's log forward from its cursor, page by
// page, checks every entry, stores it with its delivery state in one transaction per page and
// acknowledges what it read unless something was quarantined. Loading rebuilds the open chat's
// list from the database: envelopes are opened (each one once, thanks to a cache keyed by message
// ID with the exact envelope text and sender key), reactions and receipts are folded into the
// messages they refer to, and rows that no longer open are quarantined. A reload of a chat already
// listed reads only the rows written since (the store's change journal) and patches the list, as
// long as nothing else it was built from has changed; otherwise it builds the list again.
#include <algorithm>
#include <future>
#include <iterator>
#include <mutex>

#include "core/errors.h"
#include "core/primitives.h"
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

ChatController::TextDigest ChatController::digestOf(std::string_view text) {
    const Bytes digest = sha256(asBytes(text));
    TextDigest out;
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

namespace {

constexpr int kPageSize = 100;

// Rows whose signature was checked when they were written here: entries verified by history sync
// (stored; locked rows had their signature checked without a key), envelopes received from peers
// (opened before they were stored) and this device's own sealed envelopes.
bool signatureCheckedOnWrite(const std::string& state) {
    return state == message_state::kStored || state == message_state::kPending || state == message_state::kP2p ||
           state == message_state::kLocked;
}

// Opens the envelope of a stored row in `state`: those rows are only decrypted (which authenticates
// them under the group key) and validated; the others have their signature checked too.
Json openStored(const CryptoService& crypto, const std::string& state, const Envelope& envelope, ByteView key,
                std::string_view senderPublicKey, const std::string& groupId) {
    return signatureCheckedOnWrite(state) ? crypto.decryptStored(envelope, key, senderPublicKey, groupId)
                                          : crypto.decrypt(envelope, key, senderPublicKey, groupId);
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

QCoro::Task<void> ChatController::_loadMessages(Group group, bool newestFirst) {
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
    co_await _loadMessagesOnce(group, newestFirst);
    while (!disposed_ && chatGeneration_ == chat && loadSettled_ != mine && !loadSettled_->isSet()) {
        const auto newer = loadSettled_;
        co_await untilSet(newer);
    }
}

namespace {

// Where a row stands in the list: rows with a sequence number by it, then the others in the order
// they were written.
std::pair<int, std::int64_t> listPosition(const std::optional<std::int64_t>& seq, std::int64_t rowid) {
    return seq ? std::pair<int, std::int64_t>(0, *seq) : std::pair<int, std::int64_t>(1, rowid);
}

// Rows written since the last load beyond which a full load (on the worker threads) is quicker.
constexpr std::size_t kPatchLimit = 256;

// The newest rows a chat being opened shows before the rest: more than a tall window's screen.
constexpr std::size_t kNewestRows = 100;
// How long the rest waits for the interface to draw them, at most.
constexpr std::chrono::milliseconds kDrawingWait{300};

using ReceiptsFor = std::map<std::string, std::map<std::string, int>>;

bool readByOthers(const ReceiptsFor& receipts, const Envelope& envelope) {
    const auto found = receipts.find(envelope.messageId);
    if (found == receipts.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const auto& reader) { return reader.first != envelope.senderId; });
}

// The reactions and read marks of a listed message.
void markMessage(ChatMessage& message, const FoldedReactions& folded, const ReceiptsFor& receipts,
                 const std::string& selfId) {
    message.readByOthers = readByOthers(receipts, message.envelope);
    const auto byTarget = folded.find(message.envelope.messageId);
    message.reactions = summarizeReactions(byTarget == folded.end() ? nullptr : &byTarget->second, selfId);
}

ChatMessage buildMessage(const Json& payload, const Envelope& envelope, const std::string& state,
                         const FoldedReactions& folded, const ReceiptsFor& receipts, const std::string& selfId,
                         const std::optional<std::string>& ownName) {
    ChatMessage message;
    message.envelope = envelope;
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
    message.ownAliasExpired = envelope.senderId == selfId && message.senderName != ownName;
    message.createdAt = numberAt(payload, "createdAt").value_or(0);
    message.state = state == message_state::kLocked ? std::string(message_state::kStored) : state;
    markMessage(message, folded, receipts, selfId);
    return message;
}

// Removes the elements at `dropped` (ascending indexes) and puts each of `added` at its index in
// the result (ascending); elements before the first change are not moved.
template <typename T>
void patchInPlace(std::vector<T>& items, const std::vector<std::size_t>& dropped,
                  std::vector<std::pair<std::size_t, T>>& added) {
    if (!dropped.empty()) {
        std::size_t write = dropped.front();
        std::size_t next = 0;
        for (std::size_t read = dropped.front(); read < items.size(); ++read) {
            if (next < dropped.size() && dropped[next] == read) {
                ++next;
                continue;
            }
            items[write++] = std::move(items[read]);
        }
        items.resize(write);
    }
    if (added.empty()) return;
    std::size_t read = items.size();
    items.resize(items.size() + added.size());
    std::size_t write = items.size();
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        while (write > it->first + 1) items[--write] = std::move(items[--read]);
        items[--write] = std::move(it->second);
    }
}

bool isReaction(const Json& payload) { return payload.contains("type") && payload["type"] == "reaction"; }

bool sameKey(const std::optional<SecretBytes>& a, const std::optional<SecretBytes>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    const ByteView x = a->view();
    const ByteView y = b->view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

void ChatController::_dropOpenedCache() {
    if (cacheReaders_ > 0) {
        retiredCaches_.push_back(std::move(openedCache_));
        openedCache_ = OpenedCache();
    } else {
        openedCache_.clear();
    }
}

bool ChatController::loadIsCurrent(const Group& group, int chat, int load) const {
    return !disposed_ && chatGeneration_ == chat && loadGeneration_ == load && isActive(group);
}

QCoro::Task<void> ChatController::_loadMessagesOnce(Group group, bool newestFirst) {
    if (disposed_ || !isActive(group)) co_return;
    LiveOperation live(this);
    const std::string storageId = group.storageId();
    // 1.
    const int chat = chatGeneration_;
    const int load = ++loadGeneration_;
    auto current = [&] { return loadIsCurrent(group, chat, load); };
    if (openedCacheGroup_ != storageId) {
        _dropOpenedCache();
        openedCacheGroup_ = storageId;
        listed_ = ListedChat();
    }
    // 2.
    auto members = memberMapWithSelf(co_await store_->members(group));
    if (!current()) co_return;
    // A chat listed before needs only the rows written since.
    if (co_await _patchMessages(group, members, chat, load)) co_return;
    if (!current()) co_return;
    listed_.valid = false;

    // 2.1 A chat being opened shows its newest messages first.
    if (newestFirst && openedCache_.empty()) {
        auto newestRead = store_->newestRows(group, kNewestRows + 1);
        std::vector<MessageRow> newest = co_await std::move(newestRead);
        if (!current()) co_return;
        // A chat of a few screens is simply loaded whole.
        if (newest.size() > kNewestRows) {
            newest.erase(newest.begin());
            auto shownRead = _newestMessages(group, members, std::move(newest), chat, load);
            auto shown = co_await std::move(shownRead);
            if (!current()) co_return;
            if (shown) {
                // The rest is read and opened once the interface has drawn these: the first
                // screen does not share the processor with it.
                std::shared_ptr<AsyncEvent> drawn;
                if (waitForDrawing_) {
                    drawn = std::make_shared<AsyncEvent>();
                    newestDrawn_ = drawn;
                    QTimer::singleShot(kDrawingWait, [drawn] { drawn->set(); });
                }
                messages_ = std::move(shown->messages);
                ++messagesRevision_;
                messagesComplete_ = false;
                receiptedMessageIds_ = std::move(shown->ownReceipted);
                changed();
                if (drawn) {
                    co_await untilSet(drawn);
                    if (newestDrawn_ == drawn) newestDrawn_.reset();
                    if (!current()) co_return;
                }
            }
        }
    }

    // 3.1 One pass on the engine's worker threads: rows opened before with the same text and
    // sender key come from the cache, the others are parsed and opened (rows whose signature was
    // checked when they were written are only decrypted, which authenticates them under the group
    // key, and validated), and each message is built as far as it depends on its own row. A row
    // of an epoch whose key was not read yet waits for a second pass; a row without its key stays
    // hidden (locked) until the key arrives.
    enum class Outcome { cached, parsed, unreadable, noSender, opened, failed };
    enum class Kind { content, reaction, receipt };
    struct Work {
        Outcome outcome = Outcome::parsed;
        OpenedEnvelope* cached = nullptr;  // found by message ID; kept only while the text is the same
        TextDigest digest{};
        std::optional<Envelope> envelope;
        const Member* sender = nullptr;
        std::optional<Json> payload;
        bool classified = false;
        Kind kind = Kind::content;
        std::optional<ChatMessage> message;
        std::exception_ptr failure;  // of building the message
    };
    const std::string& groupId = group.groupId;
    const std::string selfId = identity_.deviceId;
    const std::optional<std::string> ownName = displayName_;
    const FoldedReactions noReactions;
    const ReceiptsFor noReceipts;
    auto classify = [&](Work& item, const Json& payload, const Envelope& envelope, const MessageRow& row) {
        item.classified = true;
        if (ReadReceiptEvent::isPayload(payload)) {
            item.kind = Kind::receipt;
        } else if (isReaction(payload)) {
            item.kind = Kind::reaction;
        } else {
            item.kind = Kind::content;
            try {
                item.message = buildMessage(payload, envelope, row.state, noReactions, noReceipts, selfId, ownName);
            } catch (...) {
                item.failure = std::current_exception();
            }
        }
    };
    // Opens a parsed row with its epoch's key; without one it waits.
    auto open = [&](Work& item, const MessageRow& row, const SecretBytes* key) {
        if (!key) return;
        try {
            item.payload = openStored(crypto_, row.state, *item.envelope, key->view(), item.sender->publicKey, groupId);
            item.outcome = Outcome::opened;
            classify(item, *item.payload, *item.envelope, row);
        } catch (...) {
            item.outcome = Outcome::failed;
        }
    };
    // The first pass over one row; `keyOf` gives the key of an epoch or none (yet).
    auto first = [&](Work& item, const MessageRow& row, const auto& keyOf) {
        item.digest = digestOf(row.envelope);
        if (item.cached && item.cached->textDigest != item.digest) item.cached = nullptr;
        if (const OpenedEnvelope* cached = item.cached) {
            const auto sender = members.find(cached->envelope.senderId);
            if (sender == members.end()) {
                item.outcome = Outcome::noSender;
                return;
            }
            if (cached->senderKey == sender->second.publicKey) {
                item.outcome = Outcome::cached;
                if (keyOf(cached->envelope.keyEpoch)) classify(item, cached->payload, cached->envelope, row);
                return;
            }
            item.cached = nullptr;
            item.envelope = cached->envelope;
            item.sender = &sender->second;
        } else {
            try {
                item.envelope = Envelope::fromJsonText(row.envelope);
            } catch (...) {
                item.outcome = Outcome::unreadable;
                return;
            }
            const auto sender = members.find(item.envelope->senderId);
            if (sender == members.end()) {
                item.outcome = Outcome::noSender;
                return;
            }
            item.sender = &sender->second;
        }
        open(item, row, keyOf(item.envelope->keyEpoch));
    };
    // The keys of every epoch in use, once each.
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    auto keyIn = [&](std::int64_t epoch) -> const SecretBytes* {
        const auto key = keys.find(epoch);
        return key != keys.end() && key->second ? &*key->second : nullptr;
    };

    // 3. The rows, and meanwhile the key of the current epoch (on the secret store's thread).
    std::optional<QCoro::Task<std::optional<SecretBytes>>> currentKey;
    if (group.keyEpoch > 0) currentKey.emplace(store_->groupKey(group, group.keyEpoch));
    MessageListing listing;
    std::vector<Work> work;
    // The cache is looked up on this thread; the workers only read the entries found, which
    // outlive the pass even if the chat is closed meanwhile.
    CacheReading reading(this);
    if (openedCache_.empty()) {
        // Nothing opened before (the first load of a chat): the rows are opened in parts while the
        // database thread still reads the rest; each part waits for the current epoch's key.
        struct Part {
            std::vector<MessageRow> rows;
            std::vector<std::int64_t> rowids;
            std::vector<Work> work;
        };
        struct Feed {
            std::mutex mutex;
            std::vector<std::unique_ptr<Part>> parts;  // in list order
            std::promise<const SecretBytes*> keyPromise;
            std::shared_future<const SecretBytes*> key = keyPromise.get_future().share();
        };
        auto feed = std::make_shared<Feed>();
        ParallelWork::Stream stream(parallel_);
        const std::int64_t currentEpoch = group.keyEpoch;
        const auto keyOf = [&feed, currentEpoch](std::int64_t epoch) -> const SecretBytes* {
            return epoch == currentEpoch ? feed->key.get() : nullptr;
        };
        ListingPart onPart = [feed, &stream, &first, &keyOf](std::vector<MessageRow> rows,
                                                             std::vector<std::int64_t> rowids) {
            auto part = std::make_unique<Part>(Part{std::move(rows), std::move(rowids), {}});
            part->work.resize(part->rows.size());
            Part* running = part.get();
            {
                std::lock_guard lock(feed->mutex);
                feed->parts.push_back(std::move(part));
            }
            stream.add([running, &first, &keyOf] {
                for (std::size_t i = 0; i < running->rows.size(); ++i) first(running->work[i], running->rows[i], keyOf);
            });
        };
        constexpr std::size_t kPartRows = 512;
        auto rowsRead = store_->listing(group, kPartRows, std::move(onPart));
        // Every part handed over must have run before this frame's state goes, whatever fails.
        std::exception_ptr failure;
        std::optional<SecretBytes> key;
        try {
            if (currentKey) key = co_await std::move(*currentKey);
        } catch (...) {
            failure = std::current_exception();
        }
        feed->keyPromise.set_value(key ? &*key : nullptr);
        try {
            listing = co_await std::move(rowsRead);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        co_await stream.finish();
        if (failure) std::rethrow_exception(failure);
        if (currentKey) keys[group.keyEpoch] = std::move(key);
        std::size_t total = 0;
        for (const auto& part : feed->parts) total += part->rows.size();
        listing.rows.reserve(total);
        listing.rowids.reserve(total);
        work.reserve(total);
        for (auto& part : feed->parts) {
            std::move(part->rows.begin(), part->rows.end(), std::back_inserter(listing.rows));
            listing.rowids.insert(listing.rowids.end(), part->rowids.begin(), part->rowids.end());
            std::move(part->work.begin(), part->work.end(), std::back_inserter(work));
            part.reset();  // what was moved out leaves its husk: let it go before the next
        }
        feed->parts.clear();
        if (!current()) co_return;
    } else {
        auto rowsRead = store_->listing(group);
        listing = co_await std::move(rowsRead);
        if (!current()) co_return;
        if (currentKey) {
            auto key = co_await std::move(*currentKey);
            if (!current()) co_return;
            keys[group.keyEpoch] = std::move(key);
        }
        work.resize(listing.rows.size());
        for (std::size_t i = 0; i < listing.rows.size(); ++i) {
            const auto cached = openedCache_.find(listing.rows[i].messageId);
            if (cached != openedCache_.end()) work[i].cached = &cached->second;
        }
        const std::function<void(std::size_t)> pass = [&](std::size_t i) { first(work[i], listing.rows[i], keyIn); };
        co_await parallel_.forEach(listing.rows.size(), pass);
        if (!current()) co_return;
    }
    auto& rows = listing.rows;
    std::int64_t quarantined = listing.quarantined;  // 7. (with the rows quarantined below)
    // Epochs seen for the first time: their keys, then the rows that waited for them.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const Envelope* envelope = work[i].outcome == Outcome::cached   ? &work[i].cached->envelope
                                   : work[i].outcome == Outcome::parsed ? &*work[i].envelope
                                                                        : nullptr;
        if (!envelope || keys.contains(envelope->keyEpoch)) continue;
        auto key = co_await store_->groupKey(group, envelope->keyEpoch);
        if (!current()) co_return;
        keys[envelope->keyEpoch] = std::move(key);
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        const Work& item = work[i];
        if (item.outcome == Outcome::parsed && keys[item.envelope->keyEpoch]) waiting.push_back(i);
        if (item.outcome == Outcome::cached && !item.classified && keys[item.cached->envelope.keyEpoch]) {
            waiting.push_back(i);
        }
    }
    const std::function<void(std::size_t)> late = [&](std::size_t n) {
        const std::size_t i = waiting[n];
        Work& item = work[i];
        if (item.outcome == Outcome::parsed) {
            open(item, rows[i], keyIn(item.envelope->keyEpoch));
        } else {
            classify(item, item.cached->payload, item.cached->envelope, rows[i]);
        }
    };
    co_await parallel_.forEach(waiting.size(), late);
    if (!current()) co_return;

    // 3.3 In list order: remember what was opened, quarantine what no longer opens, and sort the
    // rest into contents, reactions and read receipts.
    std::vector<ChatMessage> list;
    std::vector<ReactionEvent> reactions;
    std::vector<std::int64_t> reactionRows;
    ListedChat next;
    next.rows.reserve(rows.size());
    list.reserve(rows.size());
    const std::uint64_t listed = ++openedListing_;
    openedCache_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MessageRow& row = rows[i];
        Work& item = work[i];
        ListedRow entry{listing.rowids[i], row.seq, row.messageId, ListedKind::hidden};
        OpenedEnvelope* opened = nullptr;
        if (item.outcome == Outcome::noSender || item.outcome == Outcome::parsed) {
            // unknown sender, or no key for its epoch
        } else if (item.outcome == Outcome::cached) {
            if (keys[item.cached->envelope.keyEpoch]) opened = item.cached;
        } else if (item.outcome == Outcome::opened) {
            opened = &openedCache_
                          .insert_or_assign(row.messageId,
                                            OpenedEnvelope{item.digest, item.sender->publicKey,
                                                           std::move(*item.envelope), std::move(*item.payload), 0})
                          .first->second;
        } else {
            openedCache_.erase(row.messageId);
            co_await store_->quarantine(group, row.messageId);
            if (!current()) co_return;
            ++quarantined;
            next.quarantined.insert(entry.rowid);
            continue;
        }
        if (opened) {
            opened->listing = listed;
            if (item.kind == Kind::receipt) {
                entry.kind = ListedKind::receipt;
                next.receipts.emplace(entry.rowid, ReadReceiptEvent::fromPayload(opened->envelope, opened->payload));
            } else if (item.kind == Kind::reaction) {
                entry.kind = ListedKind::reaction;
                reactions.push_back(ReactionEvent::fromPayload(opened->envelope, opened->payload));
                reactionRows.push_back(entry.rowid);
            } else {
                entry.kind = ListedKind::content;
                if (item.message) list.push_back(std::move(*item.message));
            }
        }
        next.rows.push_back(std::move(entry));
    }
    next.quarantined.insert(listing.quarantinedRowids.begin(), listing.quarantinedRowids.end());
    // Forget what is no longer listed (quarantined or deleted rows).
    for (auto it = openedCache_.begin(); it != openedCache_.end();) {
        it = it->second.listing == listed ? std::next(it) : openedCache_.erase(it);
    }
    // 4.
    next.folded = foldReactions(reactions);
    for (std::size_t n = 0; n < reactions.size(); ++n) {
        next.reactionsByTarget[reactions[n].targetMessageId].insert(reactionRows[n]);
        next.reactions.emplace(reactionRows[n], std::move(reactions[n]));
    }
    // 5.
    for (const auto& [rowid, receipt] : next.receipts) {
        for (const auto& id : receipt.messageIds) {
            ++next.receiptsFor[id][receipt.envelope.senderId];
            if (receipt.envelope.senderId == selfId) next.ownReceipted.insert(id);
        }
    }
    for (const auto& item : work) {
        if (item.failure) std::rethrow_exception(item.failure);
    }
    // 6. The reactions and read marks of each message.
    if (!next.folded.empty() || !next.receiptsFor.empty()) {
        for (auto& message : list) markMessage(message, next.folded, next.receiptsFor, selfId);
    }
    // What the next load patches: listed only when the rows stand in strict list order.
    next.valid = std::adjacent_find(next.rows.begin(), next.rows.end(), [](const ListedRow& a, const ListedRow& b) {
                     return listPosition(a.seq, a.rowid) >= listPosition(b.seq, b.rowid);
                 }) == next.rows.end();
    next.storageId = storageId;
    next.groupId = group.groupId;
    next.chat = chat;
    next.changeMark = listing.changeMark;
    next.selfId = selfId;
    next.ownName = ownName;
    for (const auto& [deviceId, member] : members) next.senderKeys.emplace(deviceId, member.publicKey);
    next.keys = std::move(keys);
    // 8.
    messages_ = std::move(list);
    ++messagesRevision_;
    messagesComplete_ = true;
    receiptedMessageIds_ = next.ownReceipted;
    listed_ = std::move(next);
    quarantinedCount_ = quarantined;
    const std::int64_t unusable = quarantined + refusedCount(group);
    if (unusable > 0 && !policyBlock_) error_ = quarantineSentence(unusable, false);
}

// The newest rows opened (on the engine's workers), with the older messages they quote before
// them, and the reactions and read marks these rows carry. What does not open is left out: the
// full load that follows quarantines it.
QCoro::Task<std::optional<ChatController::NewestMessages>> ChatController::_newestMessages(
    Group group, std::map<std::string, Member> members, std::vector<MessageRow> rows, int chat, int load) {
    LiveOperation live(this);
    auto current = [&] { return loadIsCurrent(group, chat, load); };
    struct Opened {
        std::optional<Envelope> envelope;
        const Member* sender = nullptr;
        std::optional<Json> payload;
    };
    std::vector<Opened> opened(rows.size());
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    // Two rounds: the newest rows, then the older rows they quote (put before them).
    std::size_t end = rows.size();
    for (int round = 0; round < 2 && end > 0; ++round) {
        for (std::size_t i = 0; i < end; ++i) {
            Opened& item = opened[i];
            try {
                item.envelope = Envelope::fromJsonText(rows[i].envelope);
            } catch (...) {
                continue;
            }
            const auto sender = members.find(item.envelope->senderId);
            if (sender == members.end()) {
                item.envelope.reset();
                continue;
            }
            item.sender = &sender->second;
            if (!keys.contains(item.envelope->keyEpoch)) {
                auto key = co_await store_->groupKey(group, item.envelope->keyEpoch);
                if (!current()) co_return std::nullopt;
                keys[item.envelope->keyEpoch] = std::move(key);
            }
        }
        const std::function<void(std::size_t)> decrypt = [&](std::size_t i) {
            Opened& item = opened[i];
            if (!item.envelope) return;
            const auto& key = keys.find(item.envelope->keyEpoch)->second;
            if (!key) return;
            try {
                item.payload =
                    openStored(crypto_, rows[i].state, *item.envelope, key->view(), item.sender->publicKey, group.groupId);
            } catch (...) {
                item.payload.reset();
            }
        };
        co_await parallel_.forEach(end, decrypt);
        if (!current()) co_return std::nullopt;
        if (round == 1) break;
        std::set<std::string> listed;
        for (const MessageRow& row : rows) listed.insert(row.messageId);
        std::vector<MessageRow> quoted;
        for (const Opened& item : opened) {
            if (!item.payload || !item.payload->contains("replyTo") || !(*item.payload)["replyTo"].is_object()) continue;
            const auto target = textAt((*item.payload)["replyTo"], "messageId");
            if (!target || !listed.insert(*target).second) continue;
            auto record = co_await store_->messageRecord(group, *target);
            if (!current()) co_return std::nullopt;
            if (record && record->state != message_state::kInvalid) quoted.push_back(std::move(*record));
        }
        // In list order (a row without a sequence number would be among the newest).
        std::stable_sort(quoted.begin(), quoted.end(), [](const MessageRow& a, const MessageRow& b) {
            return listPosition(a.seq, 0) < listPosition(b.seq, 0);
        });
        end = quoted.size();
        rows.insert(rows.begin(), std::make_move_iterator(quoted.begin()), std::make_move_iterator(quoted.end()));
        opened.insert(opened.begin(), end, Opened{});
    }

    const std::string selfId = identity_.deviceId;
    const std::optional<std::string> ownName = displayName_;
    const FoldedReactions noReactions;
    const ReceiptsFor noReceipts;
    NewestMessages shown;
    std::vector<ReactionEvent> reactions;
    ReceiptsFor receiptsFor;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Opened& item = opened[i];
        if (!item.payload) continue;
        try {
            if (ReadReceiptEvent::isPayload(*item.payload)) {
                const ReadReceiptEvent receipt = ReadReceiptEvent::fromPayload(*item.envelope, *item.payload);
                for (const auto& id : receipt.messageIds) {
                    ++receiptsFor[id][receipt.envelope.senderId];
                    if (receipt.envelope.senderId == selfId) shown.ownReceipted.insert(id);
                }
            } else if (isReaction(*item.payload)) {
                reactions.push_back(ReactionEvent::fromPayload(*item.envelope, *item.payload));
            } else {
                shown.messages.push_back(
                    buildMessage(*item.payload, *item.envelope, rows[i].state, noReactions, noReceipts, selfId, ownName));
            }
        } catch (...) {
            // left to the full load
        }
    }
    const FoldedReactions folded = foldReactions(reactions);
    for (auto& message : shown.messages) markMessage(message, folded, receiptsFor, selfId);
    co_return shown;
}

QCoro::Task<bool> ChatController::_patchMessages(Group group, std::map<std::string, Member> members, int chat,
                                                 int load) {
    const std::string storageId = group.storageId();
    auto current = [&] { return loadIsCurrent(group, chat, load); };
    auto sameSenders = [&] {
        return listed_.senderKeys.size() == members.size() &&
               std::equal(members.begin(), members.end(), listed_.senderKeys.begin(), [](const auto& a, const auto& b) {
                   return a.first == b.first && a.second.publicKey == b.second;
               });
    };
    if (!listed_.valid || listed_.storageId != storageId || listed_.groupId != group.groupId || listed_.chat != chat ||
        listed_.selfId != identity_.deviceId || listed_.ownName != displayName_ || openedCacheGroup_ != storageId ||
        !sameSenders()) {
        co_return false;
    }
    auto changes = co_await store_->changesSince(group, listed_.changeMark, kPatchLimit);
    if (!current()) co_return true;
    if (!changes) co_return false;
    // The keys of the listed epochs must be the ones the list was built with.
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    for (const auto& [epoch, used] : listed_.keys) keys.emplace(epoch, std::nullopt);
    for (auto& [epoch, key] : keys) {
        key = co_await store_->groupKey(group, epoch);
        if (!current()) co_return true;
        if (!sameKey(key, listed_.keys.at(epoch))) co_return false;
    }

    // The written rows, opened as a full load would open them (from the cache when their text and
    // sender key are unchanged).
    struct Fresh {
        std::int64_t rowid = 0;
        MessageRow row;
        bool quarantined = false;
        bool cacheHit = false;
        TextDigest digest{};  // of the row's envelope text
        ListedKind kind = ListedKind::hidden;
        const OpenedEnvelope* cached = nullptr;
        std::optional<OpenedEnvelope> opened;
        std::optional<ReactionEvent> reaction;
        std::optional<ReadReceiptEvent> receipt;
        std::optional<ChatMessage> message;
    };
    std::vector<Fresh> fresh;
    fresh.reserve(changes->rows.size());
    for (auto& [rowid, row] : changes->rows) {
        Fresh item;
        item.rowid = rowid;
        item.row = std::move(row);
        if (item.row.state == message_state::kInvalid) {
            item.quarantined = true;
            fresh.push_back(std::move(item));
            continue;
        }
        const auto cached = openedCache_.find(item.row.messageId);
        std::optional<Envelope> envelope;
        item.digest = digestOf(item.row.envelope);
        if (cached != openedCache_.end() && cached->second.textDigest == item.digest) {
            envelope = cached->second.envelope;
        } else {
            try {
                envelope = Envelope::fromJsonText(item.row.envelope);
            } catch (...) {
                item.quarantined = true;
            }
        }
        if (envelope) {
            const auto sender = members.find(envelope->senderId);
            if (sender != members.end()) {
                if (!keys.contains(envelope->keyEpoch)) {
                    auto key = co_await store_->groupKey(group, envelope->keyEpoch);
                    if (!current()) co_return true;
                    keys[envelope->keyEpoch] = std::move(key);
                }
                if (const auto& key = keys[envelope->keyEpoch]) {
                    const auto again = openedCache_.find(item.row.messageId);
                    if (again != openedCache_.end() && again->second.textDigest == item.digest &&
                        again->second.senderKey == sender->second.publicKey) {
                        item.cacheHit = true;  // found again below, once nothing waits any more
                    } else {
                        try {
                            Json payload = openStored(crypto_, item.row.state, *envelope, key->view(),
                                                      sender->second.publicKey, group.groupId);
                            item.opened = OpenedEnvelope{item.digest, sender->second.publicKey, *envelope,
                                                         std::move(payload), 0};
                        } catch (...) {
                            item.quarantined = true;
                        }
                    }
                }
            }
        }
        if (item.quarantined && item.row.state != message_state::kInvalid) {
            co_await store_->quarantine(group, item.row.messageId);
            if (!current()) co_return true;
        }
        fresh.push_back(std::move(item));
    }
    // Cache entries are pointed to from here on: nothing below waits.
    const std::string selfId = identity_.deviceId;
    const std::optional<std::string> ownName = displayName_;
    std::set<std::string> keptInCache;
    for (auto& item : fresh) {
        if (!item.cacheHit) continue;
        const auto found = openedCache_.find(item.row.messageId);
        if (found == openedCache_.end() || found->second.textDigest != item.digest) co_return false;
        item.cached = &found->second;
        keptInCache.insert(item.row.messageId);
    }
    for (auto& item : fresh) {
        const OpenedEnvelope* opened = item.cached ? item.cached : item.opened ? &*item.opened : nullptr;
        if (!opened) continue;
        if (ReadReceiptEvent::isPayload(opened->payload)) {
            item.kind = ListedKind::receipt;
            item.receipt = ReadReceiptEvent::fromPayload(opened->envelope, opened->payload);
        } else if (isReaction(opened->payload)) {
            item.kind = ListedKind::reaction;
            item.reaction = ReactionEvent::fromPayload(opened->envelope, opened->payload);
        } else {
            item.kind = ListedKind::content;
        }
    }
    std::sort(fresh.begin(), fresh.end(), [](const Fresh& a, const Fresh& b) {
        return listPosition(a.row.seq, a.rowid) < listPosition(b.row.seq, b.rowid);
    });
    // Each written row must take a place of its own among the rows kept (and the others written).
    {
        std::set<std::int64_t> written;
        for (const auto& item : fresh) written.insert(item.rowid);
        for (std::size_t n = 0; n < fresh.size(); ++n) {
            const auto position = listPosition(fresh[n].row.seq, fresh[n].rowid);
            if (n > 0 && listPosition(fresh[n - 1].row.seq, fresh[n - 1].rowid) == position) co_return false;
            const auto same = std::lower_bound(
                listed_.rows.begin(), listed_.rows.end(), position,
                [](const ListedRow& row, const auto& p) { return listPosition(row.seq, row.rowid) < p; });
            if (same != listed_.rows.end() && listPosition(same->seq, same->rowid) == position &&
                !written.contains(same->rowid)) {
                co_return false;
            }
        }
    }

    // From here on the listing is changed in place; it counts as unknown until it is whole again.
    listed_.valid = false;
    ListedChat& chatRows = listed_;
    std::set<std::int64_t> touched(changes->gone.begin(), changes->gone.end());
    for (const auto& item : fresh) touched.insert(item.rowid);
    std::set<std::string> affected;  // message IDs whose reactions or read marks may differ
    // The old rows that were written: their events and cache entries go.
    for (const auto& row : chatRows.rows) {
        if (!touched.contains(row.rowid)) continue;
        if (row.kind == ListedKind::reaction) {
            const auto event = chatRows.reactions.find(row.rowid);
            if (event != chatRows.reactions.end()) {
                const std::string& target = event->second.targetMessageId;
                affected.insert(target);
                auto byTarget = chatRows.reactionsByTarget.find(target);
                if (byTarget != chatRows.reactionsByTarget.end()) {
                    byTarget->second.erase(row.rowid);
                    if (byTarget->second.empty()) chatRows.reactionsByTarget.erase(byTarget);
                }
                chatRows.reactions.erase(event);
            }
        } else if (row.kind == ListedKind::receipt) {
            const auto event = chatRows.receipts.find(row.rowid);
            if (event != chatRows.receipts.end()) {
                const std::string& sender = event->second.envelope.senderId;
                for (const auto& id : event->second.messageIds) {
                    affected.insert(id);
                    auto readers = chatRows.receiptsFor.find(id);
                    if (readers == chatRows.receiptsFor.end()) continue;
                    auto count = readers->second.find(sender);
                    if (count != readers->second.end() && --count->second == 0) readers->second.erase(count);
                    if (readers->second.empty()) chatRows.receiptsFor.erase(readers);
                }
                chatRows.receipts.erase(event);
            }
        }
    }
    for (const auto& row : chatRows.rows) {
        if (touched.contains(row.rowid) && !keptInCache.contains(row.messageId)) openedCache_.erase(row.messageId);
    }
    for (const std::int64_t rowid : touched) chatRows.quarantined.erase(rowid);
    // The written rows as they are now.
    for (auto& item : fresh) {
        if (item.quarantined) {
            chatRows.quarantined.insert(item.rowid);
            if (!keptInCache.contains(item.row.messageId)) openedCache_.erase(item.row.messageId);
            continue;
        }
        if (item.opened) {
            item.opened->listing = openedListing_;
            item.cached = &openedCache_.insert_or_assign(item.row.messageId, std::move(*item.opened)).first->second;
            item.opened.reset();
        }
        if (item.reaction) {
            affected.insert(item.reaction->targetMessageId);
            chatRows.reactionsByTarget[item.reaction->targetMessageId].insert(item.rowid);
            chatRows.reactions.insert_or_assign(item.rowid, std::move(*item.reaction));
        } else if (item.receipt) {
            for (const auto& id : item.receipt->messageIds) {
                affected.insert(id);
                ++chatRows.receiptsFor[id][item.receipt->envelope.senderId];
            }
            chatRows.receipts.insert_or_assign(item.rowid, std::move(*item.receipt));
        }
    }
    // Reactions and own receipts of the affected messages, folded again from their events.
    for (const auto& id : affected) {
        std::vector<ReactionEvent> events;
        if (const auto byTarget = chatRows.reactionsByTarget.find(id); byTarget != chatRows.reactionsByTarget.end()) {
            for (const std::int64_t rowid : byTarget->second) events.push_back(chatRows.reactions.at(rowid));
        }
        auto folded = foldReactions(events);
        if (auto it = folded.find(id); it != folded.end()) {
            chatRows.folded.insert_or_assign(id, std::move(it->second));
        } else {
            chatRows.folded.erase(id);
        }
        const auto readers = chatRows.receiptsFor.find(id);
        if (readers != chatRows.receiptsFor.end() && readers->second.contains(selfId)) {
            chatRows.ownReceipted.insert(id);
        } else {
            chatRows.ownReceipted.erase(id);
        }
    }
    // The written content rows as messages.
    for (auto& item : fresh) {
        if (item.kind != ListedKind::content) continue;
        item.message = buildMessage(item.cached->payload, item.cached->envelope, item.row.state, chatRows.folded,
                                    chatRows.receiptsFor, selfId, ownName);
    }
    // The list, patched in place: the written rows leave their old places and are merged in at
    // their new ones; the rows before the first change stay where they are.
    std::vector<std::int64_t> written(touched.begin(), touched.end());  // sorted
    std::vector<std::size_t> rowsOut;
    std::vector<std::size_t> shownOut;
    std::vector<std::pair<std::size_t, ListedRow>> rowsIn;
    std::vector<std::pair<std::size_t, ChatMessage>> shownIn;
    {
        std::size_t keptRows = 0;
        std::size_t keptShown = 0;
        std::size_t shown = 0;
        auto nextFresh = fresh.begin();
        auto takeFresh = [&] {
            Fresh& item = *nextFresh++;
            if (item.quarantined) return;
            if (item.kind == ListedKind::content) {
                shownIn.emplace_back(keptShown + shownIn.size(), std::move(*item.message));
            }
            rowsIn.emplace_back(keptRows + rowsIn.size(), ListedRow{item.rowid, item.row.seq, item.row.messageId, item.kind});
        };
        for (std::size_t i = 0; i < chatRows.rows.size(); ++i) {
            const ListedRow& row = chatRows.rows[i];
            if (nextFresh != fresh.end()) {
                const auto position = listPosition(row.seq, row.rowid);
                while (nextFresh != fresh.end() && listPosition(nextFresh->row.seq, nextFresh->rowid) < position) {
                    takeFresh();
                }
            }
            const bool isShown = row.kind == ListedKind::content;
            if (std::binary_search(written.begin(), written.end(), row.rowid)) {
                rowsOut.push_back(i);
                if (isShown) shownOut.push_back(shown);
            } else {
                ++keptRows;
                if (isShown) ++keptShown;
            }
            if (isShown) ++shown;
        }
        while (nextFresh != fresh.end()) takeFresh();
    }
    patchInPlace(chatRows.rows, rowsOut, rowsIn);
    patchInPlace(messages_, shownOut, shownIn);
    ++messagesRevision_;
    if (!affected.empty()) {
        for (auto& message : messages_) {
            if (affected.contains(message.envelope.messageId)) {
                markMessage(message, chatRows.folded, chatRows.receiptsFor, selfId);
            }
        }
    }
    const bool ordered = std::adjacent_find(chatRows.rows.begin(), chatRows.rows.end(),
                                            [](const ListedRow& a, const ListedRow& b) {
                                                return listPosition(a.seq, a.rowid) >= listPosition(b.seq, b.rowid);
                                            }) == chatRows.rows.end();
    chatRows.changeMark = changes->changeMark;
    for (auto& [epoch, key] : keys) {
        if (!chatRows.keys.contains(epoch)) chatRows.keys.emplace(epoch, std::move(key));
    }
    chatRows.valid = ordered;
    // 8.
    receiptedMessageIds_ = chatRows.ownReceipted;
    quarantinedCount_ = static_cast<std::int64_t>(chatRows.quarantined.size());
    const std::int64_t unusable = quarantinedCount_ + refusedCount(group);
    if (unusable > 0 && !policyBlock_) error_ = quarantineSentence(unusable, false);
    ++patchedLoads_;
    co_return true;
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
