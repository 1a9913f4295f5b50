// Connectivity supervision: one notion of the network as it is now (the network generation),
// torn down in one step whenever it may be stale, and rebuilt by the reconnect drain in a fixed
// order — policy, encryption identity, device enrolment, departures, group list and watches,
// members and outboxes, the open chat, its peers. The 60-second health check, network change
// events, the lifecycle, the user's retry and push hints feed this cycle. Also the creation of the
// service client for the current connection, and saving a new connection.
#include <algorithm>

#include <QSslCertificate>

#include "core/base64.h"
#include "core/errors.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/network_monitor.h"
#include "engine/peer_session.h"
#include "services/connection/default_connection.h"
#include "services/connection/server_address.h"
#include "services/connection/transport_selection.h"
#include "services/notify/push_service.h"
#include "services/store/secret_names.h"
#include "services/watch/group_presence.h"

namespace hushwren {

using engine_detail::armTimer;
using engine_detail::isTrue;

// ---- Monitoring ----

void ChatController::_startNetworkMonitoring() {
    // Runs once per controller; later calls do nothing.
    if (networkMonitoringStarted_) return;
    networkMonitoringStarted_ = true;
    if (options_.watchNetwork) {
        networkMonitor_ = std::make_unique<NetworkMonitor>();
        // If the monitor cannot start, it is dropped and the health timer alone watches
        // connectivity.
        if (!networkMonitor_->start(this, [this](bool available) { onNetworkChange(available); })) {
            networkMonitor_.reset();
        }
    }
    // The health timer starts whether or not network events are watched.
    healthTimer_.start(options_.durations.healthInterval);
}

void ChatController::onNetworkChange(bool available) {
    const bool first = !networkEventSeen_;
    networkEventSeen_ = true;
    // The first event is ignored when it reports the network as available. A first event reporting
    // loss is acted on.
    if (first && available) return;
    lastNetworkEventAvailable_ = available;
    // The callback reads lastNetworkEventAvailable_ when it fires, so it acts on the latest
    // event's availability, not the one that armed it.
    armTimer(networkDebounce_, this, options_.durations.networkDebounce, [this] {
        // Nothing is done without a client or while the network is not allowed.
        if (disposed_ || !networkAllowed_ || !api_) return;
        _invalidateNetwork();
        if (lastNetworkEventAvailable_) {
            reconnect();
        } else {
            error_ = "网络已断开，消息保存在本机，连接恢复后会自动重试";
            // On loss, the network is invalidated and an outbox retry is scheduled; messages stay
            // stored locally.
            _scheduleOutboxRetry();
            changed();
        }
    });
}

bool ChatController::anyDeparturePending() const {
    for (const auto& [storageId, record] : departures_) {
        // A departure counts as pending when its record's "pending" field is true.
        if (isTrue(record, "pending")) return true;
    }
    return false;
}

QCoro::Task<void> ChatController::_checkNetworkHealth() {
    // 1.
    if (disposed_ || !networkAllowed_ || !api_ || healthChecking_ || api_->quotaRetryAfter().count() > 0 ||
        drainActive_) {
        // No probe runs while disposed, while the network is refused, without a client, during a
        // quota retry-after, during another check, or while a drain runs.
        co_return;
    }
    // 2.
    const bool anySpace = std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return !isGroupLeft(g); });
    // No probe runs when online with no pending departure, at least one group not left and healthy
    // watches. With no group left to watch, a probe always runs.
    if (online_ && !anyDeparturePending() && anySpace && _watchCoverageHealthy()) co_return;
    // 3.
    if (connectionReport_.signalingOpen) co_return;
    LiveOperation live(this);
    // 4.
    healthChecking_ = true;
    // Clear resets healthChecking_ on every exit, including the co_return below and exceptions.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{healthChecking_};
    // Without participation, only the policy is refreshed; a reconnect follows only if the policy
    // now allows it.
    if (!participationAllowed()) {
        co_await refreshPolicy();
        if (participationAllowed()) reconnect();
        co_return;
    }
    // 5.
    const auto client = api_;
    const int generation = networkGeneration_;
    try {
        co_await client->checkHealth();
        // A passing probe reconnects only when offline or when a departure is still pending.
        if (client == api_ && generation == networkGeneration_ && (!online_ || anyDeparturePending())) reconnect();
    } catch (...) {
        // 6.
        if (client == api_ && generation == networkGeneration_ && !disposed_) {
            // A failed probe on the current client marks the controller offline, invalidates the
            // network and schedules an outbox retry.
            online_ = false;
            error_ = friendly(std::current_exception());
            _invalidateNetwork();
            _scheduleOutboxRetry();
            changed();
        }
    }
}

// ---- Invalidation ----

void ChatController::_invalidateNetwork() {
    // 1.
    _stopWatches();
    // 2.
    networkGeneration_ += 1;
    presenceRequest_ += 1;
    presence_->clear();
    pollFailures_ = 0;
    pollBackoffUntil_.reset();
    rtcGeneration_ += 1;
    // 3.
    reconnectRequested_ = true;
    online_ = false;
    // 4.
    syncTimer_.stop();
    outboxRetryTimer_.stop();
    _cancelMediaRetries();
    // 5.
    auto session = std::move(peerSession_);
    peerSession_.reset();
    // The new report keeps only the last connect time from the old one.
    connectionReport_ = ConnectionReport{false, 0, 0, 0, connectionReport_.lastConnectMs, QStringLiteral("网络变化，正在恢复连接")};
    // 6.
    const auto client = api_;
    const int generation = networkGeneration_;
    // _drainReconnects awaits networkReset_.drained() before using the network, so a reconnect
    // waits for the old session to stop. The transport is reset only if no later client or
    // invalidation replaced this one.
    networkReset_.run([this, session, client, generation]() -> QCoro::Task<void> {
        if (session) co_await session->stop();
        if (client && client == api_ && generation == networkGeneration_) client->resetTransport();
    });
    // 7.
    changed();
}

// ---- Reconnect ----

QCoro::Task<void> ChatController::reconnect() {
    // Without a client, with the network refused, or after dispose, nothing happens.
    if (!api_ || !networkAllowed_ || disposed_) co_return;
    LiveOperation live(this);
    // A call during a drain awaits the running drain and does not ask for another pass itself.
    // Only reconnectRequested_ makes the drain loop again.
    if (drainActive_) {
        // A copy is awaited, so reassigning reconnecting_ does not affect this wait.
        auto running = reconnecting_;
        co_await running.wait();
        co_return;
    }
    reconnectRequested_ = true;
    drainActive_ = true;
    // Drain failures are swallowed. A request raised after the last pass began starts a fresh
    // reconnect once this one ends.
    auto drain = [](ChatController* self) -> QCoro::Task<void> {
        LiveOperation live(self);
        try {
            co_await self->_drainReconnects();
        } catch (...) {
        }
        self->drainActive_ = false;
        if (self->reconnectRequested_ && self->networkAllowed_ && !self->disposed_) self->reconnect();
    };
    reconnecting_ = SharedTask<void>(drain(this));
    auto running = reconnecting_;
    co_await running.wait();
}

QCoro::Task<void> ChatController::_drainReconnects() {
    LiveOperation live(this);
    // Each pass clears reconnectRequested_ at its start, so a request made during a pass causes
    // one more pass.
    while (reconnectRequested_ && !disposed_ && networkAllowed_) {
        // 1.
        if (!api_) co_return;
        const auto client = api_;
        const int generation = networkGeneration_;
        reconnectRequested_ = false;
        // check throws ConnectionChanged when the controller was disposed, the client was
        // replaced, or the network was invalidated since the pass began. The catch block does not
        // report these as errors.
        auto check = [&] {
            if (disposed_ || client != api_ || generation != networkGeneration_) throw ConnectionChanged();
        };
        try {
            // 2.
            co_await networkReset_.drained();
            check();
            // 3.
            if (!participationAllowed()) {
                co_await refreshPolicy();
                check();
                // With participation still refused, continue ends the drain unless another request
                // arrived meanwhile.
                if (!participationAllowed()) continue;
            }
            // 4.
            if (!encryptionIdentity_) {
                const auto stored = co_await store_->readSecret(secret_name::kEncryptionIdentity);
                check();
                if (stored) {
                    encryptionIdentity_ = crypto_.encryptionIdentity(unb64(*stored));
                } else {
                    encryptionIdentity_ = crypto_.encryptionIdentity();
                    co_await store_->writeSecret(secret_name::kEncryptionIdentity, b64(encryptionIdentity_->seed.view()));
                    check();
                }
            }
            // 5.
            co_await store_->writeSecret(secret_name::kEncryptionIdentityEnrolled, encryptionIdentity_->encryptionPublicKey);
            check();
            // 6.
            Json enrolment{{"displayName", displayName_},
                           {"encryptionPublicKey", encryptionIdentity_->encryptionPublicKey}};
            // The device is enrolled on every pass, with the current display name and encryption
            // key.
            co_await client->request(QStringLiteral("POST"), QStringLiteral("/v1/devices"), std::move(enrolment));
            check();
            // 7.
            co_await _flushDepartures(client, generation);
            check();
            // 8.
            co_await refreshGroups(client);
            check();
            // 9.
            online_ = true;
            error_.reset();
            // The outbox retry delay goes back to 2 only when no chat is open.
            if (!activeGroup_) outboxRetrySeconds_ = 2;
            outboxRetryTimer_.stop();
            if (anyDeparturePending()) _scheduleOutboxRetry();
            if (push_) push_->retryRegistration();
            // A copy is iterated because the awaits below may change groups_. _currentGroup gives
            // each group's latest state.
            const auto snapshot = groups_;
            for (const auto& group : snapshot) {
                check();
                if (isGroupLeft(group)) continue;
                co_await _refreshMembers(group, true, client);
                check();
                if (canSendToGroup(_currentGroup(group))) co_await flushOutbox(_currentGroup(group));
            }
            // 10.
            if (activeGroup_ && !isGroupLeft(*activeGroup_)) {
                const Group open = *activeGroup_;
                co_await _refreshMembers(open, true, client);
                check();
                co_await syncActive();
                check();
                if (isActive(open) && !peerSession_) co_await _connectRtc(*activeGroup_);
            }
        } catch (...) {
            // 11.
            const auto failure = std::current_exception();
            // Connection changes and failures of a replaced client or older generation leave
            // online_ and error_ untouched.
            if (!isConnectionChange(failure) && client == api_ && generation == networkGeneration_ && !disposed_) {
                online_ = false;
                error_ = friendly(failure);
                _scheduleOutboxRetry();
            }
        }
        // 12.
        changed();
    }
}

QCoro::Task<void> ChatController::retryConnection() {
    if (!api_ || !networkAllowed_ || disposed_) co_return;
    LiveOperation live(this);
    // A manual retry goes ahead only when the client accepts it. It then tears the network down
    // and waits for the reconnect.
    if (!api_->prepareManualQuotaRetry()) co_return;
    _invalidateNetwork();
    co_await reconnect();
}

QCoro::Task<void> ChatController::handlePushHint(std::string groupId, bool opened) {
    LiveOperation live(this);
    // 1.
    for (const auto& [storageId, record] : departures_) {
        // A hint for a group departed on the current server is ignored.
        if (record.value("groupId", std::string()) == groupId && record.value("server", std::string()) == server_) co_return;
    }
    // 2.
    const bool isOpen = activeGroup_ && activeGroup_->groupId == groupId;
    // A hint opened from a notification for a chat that is not open asks the interface to open it.
    // Every hint marks the group unseen first.
    if (opened && !isOpen) pendingNotificationGroupId_ = groupId;
    unseenGroupIds_.insert(groupId);
    changed();
    // 3.
    if (!ready_ || !configured() || !api_ || !participationAllowed()) co_return;
    // For the open chat, the mark is removed again and the chat is synced; sync errors are
    // ignored.
    if (isOpen) {
        pendingNotificationGroupId_.reset();
        unseenGroupIds_.erase(groupId);
        try {
            co_await syncActive();
        } catch (...) {
        }
        co_return;
    }
    try {
        co_await refreshGroups();
    } catch (...) {
        if (disposed_) co_return;
        // For other chats, the group list is refreshed. A failure sets the message and schedules
        // an outbox retry.
        error_ = "有群消息待同步，恢复连接后重试";
        _scheduleOutboxRetry();
        changed();
    }
}

// ---- The service client ----

void ChatController::_setApi() {
    // 1.
    _stopWatches();
    watchesEnabled_ = false;
    // The same reset as _invalidateNetwork, but it leaves the peer session and sync timers alone.
    networkGeneration_ += 1;
    presenceRequest_ += 1;
    presence_->clear();
    pollFailures_ = 0;
    pollBackoffUntil_.reset();
    _cancelMediaRetries();
    reconnectRequested_ = true;
    // 2.
    const auto defaults = DefaultConnection::fromSettings(options_.settings);
    // The code given to the client comes from resolveCode, so it may differ from
    // registrationCode_.
    const QString code =
        defaults.resolveCode(QString::fromStdString(server_), QString::fromStdString(registrationCode_));
    // 3.
    if (api_) api_->close();
    ApiClientOptions apiOptions;
    apiOptions.server = QString::fromStdString(server_);
    apiOptions.identity = identity_;
    apiOptions.crypto = crypto_;
    apiOptions.registrationCode = code;
    // A custom transport is used only when extra trust exists: the options' certificates plus the
    // stored PEM certificates, added to the built-in settings.
    if (options_.trust || !trust_.caCertificates.isEmpty()) {
        TransportSettings transport = TransportSettings::builtIn();
        if (options_.trust) transport.trust.extraCaCertificates += options_.trust->extraCaCertificates;
        transport.trust.extraCaCertificates += QSslCertificate::fromData(trust_.caCertificates.toUtf8(), QSsl::Pem);
        apiOptions.transportSelector = [transport](QString address, ProxyResolver resolver) {
            return selectServiceTransport(std::move(address), std::move(resolver), transport);
        };
    }
    api_ = options_.apiFactory(std::move(apiOptions));
    // 4.
    signedPolicy_.reset();
    policyRemainingMs_ = 0;
    policyAcceptedAt_.reset();
    cancelPolicyTimers();
    // 5.
    _updateBackgroundConnection();
    // 6.
    api_->setParticipationHook([this] { _requireParticipation(); });
    api_->setOnUpgradeRequired([this](const UpgradeRequiredException& demand) { onUpgradeDemand(demand); });
    // A policy block already in force applies to the new client at once.
    if (policyBlock_) api_->blockParticipation(*policyBlock_);
    // 7.
    if (push_) push_->setApi(api_.get());
}

void ChatController::_updateBackgroundConnection(bool /*refresh*/) {
    // The desktop build has no background connection facility: each update is an empty step of the
    // chain, kept so that a platform that offers one updates in order.
    backgroundChain_.run([]() -> QCoro::Task<void> { co_return; });
}

QCoro::Task<void> ChatController::saveConnection(QString server, QString code, std::optional<ConnectionTrust> trust) {
    LiveOperation live(this);
    // The server is normalised before any comparison or storage.
    const std::string normalised = normalizeServer(server, options_.settings.exampleServer).toStdString();
    const std::string trimmedCode = code.trimmed().toStdString();
    // An invalid trust throws here, before anything is stored.
    if (trust) trust->validate();
    // Refuse the built-in code for another service before anything is stored.
    (void)DefaultConnection::fromSettings(options_.settings)
        .resolveCode(QString::fromStdString(normalised), QString::fromStdString(trimmedCode));
    engine_detail::StoreConnectionHost host(*store_);
    // A named local: g++ 12 destroys a braced aggregate temporary of a co_await twice.
    SavedConnection connection{normalised, trimmedCode};
    co_await _saveConnection(host, std::move(connection));
    if (disposed_) co_return;
    // The service changes when the server or code differs or no client exists yet. A different
    // trust also counts, and only then is the trust written.
    bool changedService = normalised != server_ || trimmedCode != registrationCode_ || !api_;
    if (trust && *trust != trust_) {
        trust->save(dataDirectory());
        trust_ = *trust;
        changedService = true;
    }
    server_ = normalised;
    registrationCode_ = trimmedCode;
    // Changing the service closes the open chat before the groups are reloaded.
    if (changedService && activeGroup_) co_await closeGroup();
    co_await _reloadGroups();
    // Without a usable connection, the groups are reloaded but no client is made.
    if (!configured()) {
        changed();
        co_return;
    }
    // A new client and reconnect happen only when the service changed.
    if (changedService) {
        _setApi();
        reconnect();
    }
    changed();
}

}  // namespace hushwren
