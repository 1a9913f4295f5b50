// Watches and polling on the controller's side: one watch socket per chat space while the service
// offers them, the merge of the states they deliver, the 15-second poll that refreshes the group
// list when watches are not healthy and catches up on at most two spaces per round, and the
// networking of the open chat (members, sync, outbox, peers).
#include <algorithm>

#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/peer_session.h"
#include "services/watch/group_presence.h"
#include "services/watch/group_watch.h"

namespace hushwren {

using engine_detail::armTimer;
using engine_detail::numberAt;
using engine_detail::textAt;

namespace {

constexpr std::int64_t kFullRefreshInterval = 900000;  // a list refresh at least every 15 minutes
// Minimum gap in ms between list requests while watches are enabled: runPoll skips its list
// refresh when the last request is younger than this.
constexpr std::int64_t kListRequestSpacing = 15000;
constexpr std::int64_t kPollPageLimit = 2;
// Only spaces that actually needed a sync count toward this limit. Spaces that are up to date are
// passed over and do not use up the round.
constexpr int kPollGroupsPerRound = 2;

}  // namespace

// Keeps watches_ equal to the groups that are both not left and present in summaries, keyed by
// storageId. Other watches are stopped and released with deleteLater, and new ones are created and
// started.
void ChatController::_reconcileWatches(std::shared_ptr<ApiClient> client, int generation, const Json& summaries) {
    // 1.
    if (!watchesEnabled_) {
        _stopWatches();
        return;
    }
    // 2.
    std::set<std::string> listed;
    for (const auto& summary : summaries) {
        if (auto id = textAt(summary, "groupId")) listed.insert(*id);
    }
    std::map<std::string, Group> wanted;
    for (const auto& group : groups_) {
        if (!isGroupLeft(group) && listed.contains(group.groupId)) wanted.emplace(group.storageId(), group);
    }
    // 3.
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->stop();
        it->second->deleteLater();
        it = watches_.erase(it);
    }
    // 4.
    for (const auto& [storageId, group] : wanted) {
        if (watches_.contains(storageId)) continue;
        // The callbacks are built before the watch exists. They therefore share this cell and
        // compare the map entry with it, so a watch that was replaced under the same storageId
        // ignores its own late callbacks.
        auto self = std::make_shared<GroupWatch*>(nullptr);
        GroupWatchOptions watchOptions;
        watchOptions.client = client.get();
        watchOptions.groupId = group.groupId;
        watchOptions.clock = presence_->clock();
        watchOptions.timings = options_.durations.watch;
        // Stays true only while the client, network generation, permissions and group captured
        // here still hold and this very watch is still the one mapped.
        watchOptions.isCurrent = [this, client, generation, group, storageId, self] {
            const auto watch = watches_.find(storageId);
            return !disposed_ && client == api_ && generation == networkGeneration_ && networkAllowed_ &&
                   participationAllowed() && !isGroupLeft(group) && watch != watches_.end() && watch->second == *self;
        };
        watchOptions.onState = [this, storageId, client, generation](Json summary, std::int64_t sentAt) {
            return watchStateChain_.run([this, storageId, client, generation, summary, sentAt]() {
                return watchState(storageId, client, generation, summary, sentAt);
            });
        };
        watchOptions.onLost = [this, storageId, self](std::optional<std::string> reason) {
            const auto watch = watches_.find(storageId);
            if (disposed_ || watch == watches_.end() || watch->second != *self) return;
            // Only these two reasons drop the space's presence, granted epoch and watch. Other
            // losses keep the watch in place. Either way a watch sync poll is scheduled so missed
            // messages are caught up.
            if (reason == "watch_removed" || reason == "group_left") {
                presence_->remove(storageId);
                grantedKeyEpochs_.erase(storageId);
                GroupWatch* ended = watch->second;
                watches_.erase(watch);
                ended->stop();
                ended->deleteLater();
            }
            _scheduleWatchSync();
        };
        auto* watch = new GroupWatch(std::move(watchOptions));
        *self = watch;
        // The watch is entered in the map before start, so an isCurrent call made during start
        // already finds it equal to *self.
        watches_[storageId] = watch;
        watch->start();
    }
}

// Merges one delivered state by passing it as a one-element list to _acceptGroupSummaries, then
// compares the group before and after to decide whether members must be refreshed.
QCoro::Task<void> ChatController::watchState(std::string storageId, std::shared_ptr<ApiClient> client, int generation,
                                             Json summary, std::int64_t sentAt) {
    LiveOperation live(this);
    // Rechecked after every await, because the client, generation or watch may change while
    // suspended.
    auto current = [&] {
        return !disposed_ && client == api_ && generation == networkGeneration_ && networkAllowed_ &&
               participationAllowed() && watches_.contains(storageId);
    };
    if (!current()) co_return;
    auto findGroup = [&]() -> std::optional<Group> {
        for (const auto& group : groups_) {
            if (group.storageId() == storageId) return group;
        }
        return std::nullopt;
    };
    const auto granted = summary.contains("grantedKeyEpoch") && isJsonInteger(summary["grantedKeyEpoch"])
                             ? std::optional(summary["grantedKeyEpoch"].get<std::int64_t>())
                             : std::nullopt;
    const auto known = grantedKeyEpochs_.find(storageId);
    // A change needs an earlier recorded epoch: with recorded 3 and granted 4 it is true, but the
    // first grant seen for a space is never a change.
    const bool grantChanged = granted && known != grantedKeyEpochs_.end() && known->second != *granted;
    const auto before = findGroup();
    Json summaries = Json::array();
    summaries.push_back(summary);
    co_await _acceptGroupSummaries(client, generation, std::move(summaries), sentAt, {}, std::nullopt, false);
    if (!current()) co_return;
    const auto after = findGroup();
    if (after) {
        // A group that only appears after the merge (before empty) also counts as changed.
        const bool changedKeys = !before || before->keyEpoch != after->keyEpoch ||
                                 before->membershipRevision != after->membershipRevision ||
                                 before->rekeyRequired != after->rekeyRequired ||
                                 before->minClientBuild != after->minClientBuild;
        // A rotation this device owes is started even when another refresh of the group list saw
        // the flag first: otherwise nothing would start it until the chat is opened again.
        const bool owedRotation = after->rekeyRequired && after->ownerId == identity_.deviceId;
        if (grantChanged || changedKeys || owedRotation) {
            co_await _refreshMembers(*after, true, client);
            // Networking is started here only for the open chat when no peer session exists yet.
            if (isActive(*after) && !peerSession_) _startGroupNetworking(*after);
        }
        // The grant is recorded only once the local keyEpoch has reached it. With recorded 4,
        // granted 5 and keyEpoch still 4, nothing is stored, so the next state sees the change
        // again and retries the refresh.
        if (granted && *granted >= 0 && after->keyEpoch >= *granted) grantedKeyEpochs_[storageId] = *granted;
    }
    _scheduleWatchSync();
}

QCoro::Task<void> ChatController::_watchNewGroup() {
    LiveOperation live(this);
    try {
        // Failures are swallowed.
        co_await refreshGroups();
    } catch (...) {
        // The next poll refreshes the list again.
    }
}

void ChatController::_scheduleWatchSync() {
    // While the timer runs, further requests add nothing, so a burst of states leads to a single
    // poll.
    if (disposed_ || watchSyncTimer_.isActive()) return;
    armTimer(watchSyncTimer_, this, options_.durations.watchSync, [this] { pollMessageNotifications(); });
}

void ChatController::_stopWatches() {
    watchSyncTimer_.stop();
    for (auto& [storageId, watch] : watches_) {
        watch->stop();
        watch->deleteLater();
    }
    watches_.clear();
    grantedKeyEpochs_.clear();
    // -1 marks the list as never refreshed, so the next poll refreshes it.
    groupsRefreshedAt_ = -1;
}

// With watches enabled and no groups that are not left, this returns true.
bool ChatController::_watchCoverageHealthy() const {
    if (!watchesEnabled_) return false;
    for (const auto& group : groups_) {
        if (isGroupLeft(group)) continue;
        const auto watch = watches_.find(group.storageId());
        if (watch == watches_.end() || !watch->second->healthy()) return false;
    }
    return true;
}

std::optional<int> ChatController::onlineCountForGroup(const Group& group) const {
    if (!ready_ || disposed_ || !networkAllowed_ || server_.empty() || displayName_.empty() ||
        !participationAllowed() || group.server != server_ || isGroupLeft(group)) {
        return std::nullopt;
    }
    const auto id = group.storageId();
    // Counts are given only for a group still held in groups_ under the same storageId.
    if (std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.storageId() == id; })) {
        return std::nullopt;
    }
    return presence_->countFor(id);
}

// ---- The poll ----

QCoro::Task<void> ChatController::pollMessageNotifications() {
    // 1.
    if (!ready_ || disposed_ || !networkAllowed_ || !configured() || !api_ || !participationAllowed() || polling_ ||
        api_->quotaRetryAfter().count() > 0 || drainActive_ ||
        (pollBackoffUntil_ && *pollBackoffUntil_ > nowMs())) {
        co_return;
    }
    LiveOperation live(this);
    // polling_ stops a second poll from overlapping this one. runPoll catches its own failures, so
    // the flag is always cleared afterwards.
    polling_ = true;
    co_await runPoll();
    polling_ = false;
}

QCoro::Task<void> ChatController::runPoll() {
    // The client and generation are captured so that every await can be followed by a check that
    // the network setup has not been replaced.
    const auto client = api_;
    const int generation = networkGeneration_;
    auto unchanged = [&] { return !disposed_ && client == api_ && generation == networkGeneration_; };
    try {
        // 2.
        const std::int64_t now = presence_->now();
        const bool recentlyRefreshed = groupsRefreshedAt_ >= 0 && now - groupsRefreshedAt_ < kFullRefreshInterval;
        // The list refresh is skipped only when every space has a healthy watch and the list is
        // younger than 15 minutes. While watches are enabled, list requests are also kept at least
        // 15 s apart.
        if (!(_watchCoverageHealthy() && recentlyRefreshed)) {
            const bool requestedRecently = groupsRequestedAt_ >= 0 && now - groupsRequestedAt_ < kListRequestSpacing;
            if (!(watchesEnabled_ && requestedRecently)) co_await refreshGroups(client);
        }
        // 3.
        if (!unchanged()) co_return;
        // 4.
        std::vector<Group> spaces;
        for (const auto& group : groups_) {
            if (!isGroupLeft(group)) spaces.push_back(group);
        }
        int synced = 0;
        const std::size_t count = spaces.size();
        // A round-robin walk over the spaces that visits each one at most once per round. With 3
        // spaces and pollCursor_ at 5 it reads index 2 and sets the cursor to 3, so the next visit
        // reads index 0.
        for (std::size_t visited = 0; visited < count && synced < kPollGroupsPerRound; ++visited) {
            if (!unchanged() || !networkAllowed_) co_return;
            const Group& group = spaces[pollCursor_ % count];
            pollCursor_ = (pollCursor_ % count) + 1;
            const std::int64_t cursor = co_await store_->cursor(group);
            if (!unchanged()) co_return;
            if (group.lastSeq <= cursor) continue;
            // The open chat with signaling up is left to its own networking.
            if (isActive(group) && connectionReport_.signalingOpen) continue;
            co_await _syncForGroup(group, kPollPageLimit);
            ++synced;
        }
        // 5.
        pollFailures_ = 0;
        pollBackoffUntil_.reset();
        if (error_ == std::string(kStorageQuotaMessage)) {
            error_.reset();
            changed();
        }
    } catch (...) {
        // 6.
        const auto failure = std::current_exception();
        // A failure from a replaced client or generation sets neither an error nor a backoff.
        if (!unchanged()) co_return;
        try {
            std::rethrow_exception(failure);
        } catch (const StorageQuotaException& e) {
            error_ = e.message();
            online_ = false;
            changed();
        } catch (...) {
        }
        // Failures are capped at 4, so the waits run 30 s, 60 s, 120 s and then stay at 240 s.
        pollFailures_ = std::min(pollFailures_ + 1, 4);
        pollBackoffUntil_ = nowMs() + 15000 * (std::int64_t{1} << pollFailures_);
    }
}

// ---- The open chat's networking ----

QCoro::Task<void> ChatController::_startGroupNetworking(Group group) {
    if (!participationAllowed() || isGroupLeft(group)) co_return;
    LiveOperation live(this);
    const int network = networkGeneration_;
    const int chat = chatGeneration_;
    try {
        co_await _refreshMembers(group);
        if (networkGeneration_ != network) co_return;
        // If another chat was opened meanwhile but this group is active again, networking restarts
        // for the active group under the current generations.
        if (chatGeneration_ != chat && isActive(group)) {
            _startGroupNetworking(*activeGroup_);
            co_return;
        }
        co_await syncActive();
        co_await flushOutbox(group);
    } catch (...) {
        const auto failure = std::current_exception();
        // Connection changes and failures from a stale network generation show no error and
        // schedule no outbox retry.
        if (!isConnectionChange(failure) && networkGeneration_ == network && !disposed_) {
            error_ = friendly(failure);
            _scheduleOutboxRetry();
            changed();
        }
    }
    // RTC is connected only when neither generation changed, the group is still open, the network
    // is allowed and no peer session exists.
    if (networkGeneration_ == network && chatGeneration_ == chat && isActive(group) && networkAllowed_ && !peerSession_) {
        co_await _connectRtc(group);
    }
}

}  // namespace hushwren
