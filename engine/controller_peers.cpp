// The open chat's peer-to-peer session on the controller's side: connecting it, storing what the
// peers deliver (after the same checks as envelopes from the service), and reacting when it can no
// longer continue.
#include "core/errors.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "engine/peer_session.h"

namespace hushwren {

using engine_detail::numberAt;

namespace {

// Caps the received-id set. Inserting a 2001st id evicts the oldest one, in insertion order.
constexpr std::size_t kRecentDeliveries = 2000;

}  // namespace

namespace {

// The open chat's RtcSession behind the controller's PeerSession.
class RtcPeerSession final : public PeerSession {
public:
    RtcPeerSession(RtcSessionOptions options, RtcSessionSettings settings)
        : session_(std::make_unique<RtcSession>(std::move(options), std::move(settings))) {}
    ~RtcPeerSession() override {
        // Every path that ends a session stops it first; an unstopped one is let go without waiting.
        if (session_ && !session_->stopped()) session_.release()->deleteLater();
    }

    void start() { session_->start(); }
    void broadcast(const Envelope& envelope) override { session_->broadcast(envelope); }
    QCoro::Task<void> stop() override { co_await session_->stop(); }

private:
    std::unique_ptr<RtcSession> session_;
};

}  // namespace

std::shared_ptr<PeerSession> ChatController::createPeerSession(const Group& group,
                                                              const std::shared_ptr<ApiClient>& client, int network,
                                                              int rtc) {
    // Every callback checks that the session it belongs to is still the current one.
    const auto current = [this, client, network, rtc] {
        // _connectRtc increments rtcGeneration_, so an older session's callbacks go quiet once a
        // newer connect starts.
        return !disposed_ && client == api_ && networkGeneration_ == network && rtcGeneration_ == rtc;
    };
    RtcSessionOptions options;
    options.client = client.get();
    options.group = group;
    // Reads members_ at each call, so the session sees membership as it is now, not when the
    // session was created.
    options.memberIds = [this] {
        std::set<std::string> ids;
        for (const auto& [id, member] : members_) ids.insert(id);
        return ids;
    };
    options.canSend = [this, current, group] { return current() && isActive(group) && canSendToGroup(group); };
    options.publicKeyOf = [this](const std::string& deviceId) -> std::optional<std::string> {
        const auto member = members_.find(deviceId);
        if (member == members_.end()) return std::nullopt;
        return member->second.publicKey;
    };
    options.fetchTicket = [this, group] { return _ownTicket(group); };
    options.refreshMembers = [this, group] { return _refreshMembers(group); };
    // What peers deliver is handled on its own; a failure there leaves the session as it is.
    options.observePolicy = [this, current](const ClientPolicy& policy) {
        if (!current()) return;
        // The coroutine takes self and the policy as parameters, not captures. Its frame then owns
        // copies after the callback's lambda is gone, and errors are dropped.
        auto observe = [](ChatController* self, ClientPolicy policy) -> QCoro::Task<void> {
            try {
                co_await self->_observePeerPolicy(std::move(policy));
            } catch (...) {
            }
        };
        observe(this, policy);
    };
    options.onEnvelope = [this, current, group](const Envelope& envelope) {
        if (!current()) return;
        auto receive = [](ChatController* self, Group group, Envelope envelope) -> QCoro::Task<void> {
            try {
                co_await self->_receiveP2p(std::move(group), std::move(envelope));
            } catch (...) {
            }
        };
        receive(this, group, envelope);
    };
    options.onSyncNeeded = [this, current] {
        if (current()) _scheduleSync();
    };
    options.onDisconnected = [this, current] {
        if (current()) _connectionLost();
    };
    options.onReport = [this, current](const ConnectionReport& report) {
        if (!current() || connectionReport_ == report) return;
        connectionReport_ = report;
        changed();
    };
    RtcSessionSettings settings =
        options_.peerSettings ? options_.peerSettings() : RtcSessionSettings::fromBuild();
    // The policy key is always overridden with the effective one, whatever the settings returned.
    settings.policyKey = effectivePolicyKey();
    auto session = std::make_shared<RtcPeerSession>(std::move(options), std::move(settings));
    session->start();
    return session;
}

QCoro::Task<void> ChatController::stopPeerSession() {
    LiveOperation live(this);
    // The session is taken out before stopping, so peerSession_ is already empty while stop() is
    // awaited.
    auto session = std::move(peerSession_);
    peerSession_.reset();
    if (session) co_await session->stop();
}

QCoro::Task<void> ChatController::_connectRtc(Group group) {
    if (!options_.peerToPeer || !canSendToGroup(group)) co_return;
    LiveOperation live(this);
    const auto client = api_;
    const int network = networkGeneration_;
    // Incrementing invalidates any earlier connect still awaiting below, along with every callback
    // of the previous session.
    const int rtc = ++rtcGeneration_;
    co_await stopPeerSession();
    // Everything is re-checked after the await, because stopping the old session could take long
    // enough for the connection or chat to change.
    if (!client || client != api_ || rtcGeneration_ != rtc || disposed_ || networkGeneration_ != network ||
        !networkAllowed_ || client->server().toStdString() != group.server || !isActive(group)) {
        co_return;
    }
    peerSession_ = createPeerSession(group, client, network, rtc);
}

QCoro::Task<void> ChatController::_receiveP2p(Group group, Envelope envelope) {
    // 1.
    if (!canSendToGroup(group) || envelope.keyEpoch != group.keyEpoch || p2pReceived_.contains(envelope.messageId)) {
        co_return;
    }
    LiveOperation live(this);
    const int network = networkGeneration_;
    // 2.
    if (!isActive(group)) co_return;
    const auto sender = members_.find(envelope.senderId);
    // Envelopes from senders that are not in members_, or that fail decryption, are dropped
    // silently.
    if (sender == members_.end()) co_return;
    const std::string senderKey = sender->second.publicKey;
    const auto key = co_await store_->groupKey(group, envelope.keyEpoch);
    if (!key) co_return;
    Json payload;
    try {
        payload = crypto_.decrypt(envelope, key->view(), senderKey, group.groupId);
    } catch (...) {
        co_return;
    }
    // 3.
    if (networkGeneration_ != network || !canSendToGroup(group)) co_return;
    const auto existing = co_await store_->messageRecord(group, envelope.messageId);
    const bool isNew = !existing;
    const Group current = _currentGroup(group);
    if (current.historySince > 0) {
        const auto createdAt = payload.contains("createdAt") ? numberAt(payload, "createdAt") : std::nullopt;
        // When history has a start, createdAt must be present, an integer, and not earlier. For
        // example, with historySince 1000, a createdAt of 999 is dropped.
        if (!createdAt || !isJsonInteger(payload["createdAt"]) || *createdAt < current.historySince) co_return;
    }
    // 4.
    p2pReceived_.insert(envelope.messageId);
    p2pReceivedOrder_.push_back(envelope.messageId);
    while (p2pReceivedOrder_.size() > kRecentDeliveries) {
        p2pReceived_.erase(p2pReceivedOrder_.front());
        p2pReceivedOrder_.pop_front();
    }
    // 5.
    co_await store_->saveP2p(group, envelope);
    // 6.
    if (isNew && envelope.senderId != identity_.deviceId && _isContentPayload(payload) &&
        numberAt(payload, "createdAt").value_or(0) >= startTime_) {
        _notifyNewMessage(group, envelope.messageId);
    }
    // 7.
    if (isActive(group)) {
        co_await _loadMessages(group);
        changed();
    }
}

void ChatController::_connectionLost() {
    // Ignored after disposal, when the network is not allowed, or without participation; otherwise
    // it invalidates the network and schedules a retry.
    if (disposed_ || !networkAllowed_ || !participationAllowed()) return;
    _invalidateNetwork();
    error_ = "连接暂时中断，正在自动重试";
    _scheduleOutboxRetry();
    changed();
}

}  // namespace hushwren
