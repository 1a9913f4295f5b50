// The session's peers: the wanted set and the ring, creating and removing peer connections, the
// signals of each sender, the data channel with its authentication and message checks, recovery,
// the route, and broadcast.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "services/rtc/rtc_session_internal.h"

namespace hushwren {
namespace {

using std::chrono::milliseconds;

// The delay unit after a failed connection, multiplied by the peer's failure multiplier:
// successive failures wait 2, 4, 8, 16 and then 32 seconds, and stay at 32 once the multiplier
// reaches 16.
constexpr milliseconds kFailedRecoveryUnit{2000};
// A disconnect always waits this fixed time, whatever the multiplier is, although it still doubles
// the multiplier for later failures.
constexpr milliseconds kDisconnectedRecovery{8000};
constexpr int kMaxFailureMultiplier = 16;

}  // namespace

// A peer is current only while the map holds this very record under its ID, so callbacks of a
// removed or replaced record fail here even when a new peer with the same ID exists.
bool RtcSession::_isCurrent(const PeerPtr& peer) const {
    const auto it = peers_.find(peer->deviceId);
    return it != peers_.end() && it->second == peer;
}

// Signals are dropped without queueing or retry while the socket is not open.
void RtcSession::_sendSignal(const std::string& to, const rtc::Signal& signal) {
    if (_socketOpen()) socket_->sendTextMessage(QString::fromStdString(rtc::signalFrame(to, signal)));
}

// --- the peer set

QCoro::Task<void> RtcSession::_refreshAndSetPeers(bool force) {
    QPointer<RtcSession> self(this);
    const int a = attempt_;
    // A forced refresh verifies the membership again; otherwise a refresh is waited for only when
    // the online list holds a foreign ID that is not a member, and it joins any refresh already
    // under way.
    if (force) {
        auto verify = _verifyMembership(a);
        co_await verify;
    } else {
        const auto members = options_.memberIds();
        const bool unknown = std::any_of(onlinePeerIds_.begin(), onlinePeerIds_.end(), [&](const std::string& id) {
            return id != identity_.deviceId && !members.count(id);
        });
        if (unknown) {
            const MembersRefresh joined = _joinMembersRefresh();
            auto wait = awaitShared(joined.result);
            co_await wait;
        }
    }
    // After either wait the session may be gone, stopped or renewed, or may have lost its socket;
    // then the peer set stays as it is.
    if (!self || stopped_ || attempt_ != a || !_socketOpen()) co_return;
    // peerUpdates_ runs updates one at a time, each with the online list copied now, so the
    // removals and offers of two calls never interleave.
    auto update = peerUpdates_.run(this, [self, online = onlinePeerIds_]() -> QCoro::Task<void> {
        return self->_setPeers(online);
    });
    co_await update;
}

QCoro::Task<void> RtcSession::_setPeers(std::vector<std::string> online) {
    QPointer<RtcSession> self(this);
    if (!_admitted() || !_socketOpen()) co_return;
    const int a = attempt_;
    const std::string& own = identity_.deviceId;

    const auto members = options_.memberIds();
    // wanted keeps the online order without this device and non-members: online {A, own, X} with
    // members {A, B, own} gives {A}.
    std::vector<std::string> wanted;
    for (const auto& id : online) {
        if (id != own && members.count(id)) wanted.push_back(id);
    }

    std::vector<QCoro::Task<void>> removals;
    // Unwanted peers leave the map first, so they stop being current at once; all of them are then
    // closed together before any new offer is made.
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
            auto peer = it->second;
            it = peers_.erase(it);
            removals.push_back(_retire(std::move(peer)));
        } else {
            ++it;
        }
    }
    for (auto& removal : removals) co_await removal;
    if (!self) co_return;

    // Only ring neighbours are connected, and offersTo picks which side of each pair sends the
    // offer; existing peers are kept, and the cap is checked before each new peer.
    for (const auto& id : rtc::ringNeighbours(own, wanted)) {
        if (stopped_ || attempt_ != a) break;
        if (!rtc::offersTo(own, id) || peers_.count(id) || peers_.size() >= rtc::kMaxPeers) continue;
        bool failed = false;
        try {
            auto peer = _peer(id);
            // The offering side creates the data channel itself; _attachChannel closes it and
            // leaves peer->channel empty when, for example, the peer's public key is unknown,
            // which counts as a failure here.
            _attachChannel(peer, peer->connection->createChannel(rtc::kChannelLabel));
            if (!peer->channel) throw StateError("channel refused");
            auto offer = peer->connection->createOffer();
            // While the offer is created, the peer may be removed or the attempt renewed; the
            // offer is then not sent, but the loop goes on.
            const std::string sdp = co_await offer;
            if (!self) co_return;
            if (_isCurrent(peer) && attempt_ == a) _sendSignal(id, rtc::Signal::offer(sdp));
        } catch (...) {
            failed = true;
        }
        if (!self) co_return;
        if (failed) status_ = rtc_status::offerFailed;
    }
    _report();
}

// --- creating a peer

RtcSession::PeerPtr RtcSession::_peer(const std::string& deviceId) {
    // An existing record is returned unchanged; only a new one needs admission and room under the
    // cap, and failing either throws StateError.
    if (const auto it = peers_.find(deviceId); it != peers_.end()) return it->second;
    if (!_admitted()) throw StateError("Session not authorized");
    if (peers_.size() >= rtc::kMaxPeers) throw StateError("Connection cap");

    auto peer = std::make_shared<Peer>(this);
    peer->deviceId = deviceId;
    peer->age.start();
    const std::weak_ptr<Peer> weak = peer;
    const int a = attempt_;
    QPointer<RtcSession> self(this);

    PeerLink::Handlers handlers;
    // Every handler holds the session by QPointer and the peer by weak_ptr, so a late callback
    // does nothing; candidates also check their attempt, and empty ones are not signaled.
    handlers.candidate = [self, weak, a](const IceCandidate& candidate) {
        auto peer = weak.lock();
        if (!self || !peer || candidate.candidate.empty() || self->attempt_ != a || !self->_isCurrent(peer)) return;
        self->_sendSignal(peer->deviceId, rtc::Signal::fromCandidate(candidate));
    };
    handlers.channel = [self, weak](std::unique_ptr<DataLink> channel) {
        auto peer = weak.lock();
        if (self && peer) self->_attachChannel(peer, std::move(channel));
    };
    handlers.state = [self, weak](const std::string& state) {
        if (self) self->_onConnectionState(weak, state);
    };
    // The record enters the map only after PeerLink::create returns, so a throw from it leaves no
    // entry.
    peer->connection = PeerLink::create(iceServers_, settings_.network, std::move(handlers));
    peers_[deviceId] = peer;
    return peer;
}

void RtcSession::_onConnectionState(const std::weak_ptr<Peer>& weak, const std::string& state) {
    auto peer = weak.lock();
    if (!peer || !_isCurrent(peer)) return;
    // Connecting cancels a pending recovery, resets the backoff, records the time from creation to
    // connection and reads the route.
    if (state == "connected") {
        peer->recoveryTimer.cancel();
        failureMultiplier_.erase(peer->deviceId);
        lastConnectMs_ = peer->age.elapsed();
        _inspectRoute(peer);
    } else if (state == "failed" || state == "disconnected") {
        _scheduleRecovery(peer, state == "failed");
    } else {
        // Any other state changes nothing and sends no report.
        return;
    }
    _report();
}

void RtcSession::_scheduleRecovery(const PeerPtr& peer, bool failed) {
    // The route and status change even when a recovery is already scheduled; only the timer is not
    // restarted.
    peer->route = "connecting";
    status_ = rtc_status::peerChanged;
    if (peer->recoveryTimer.active()) return;
    // A first failure starts at 1: two failures in a row wait 2 s and then 4 s, leaving the
    // multiplier at 4; a disconnect waits 8 s and still doubles it.
    int& multiplier = failureMultiplier_.try_emplace(peer->deviceId, 1).first->second;
    const milliseconds delay = failed ? kFailedRecoveryUnit * multiplier : kDisconnectedRecovery;
    multiplier = std::clamp(multiplier * 2, 1, kMaxFailureMultiplier);
    peer->recoveryTimer.start(delay, [this, weak = std::weak_ptr<Peer>(peer)] {
        _statusOnFailure(_recoverPeer(weak), rtc_status::recoveryPending, attempt_);
    });
}

QCoro::Task<void> RtcSession::_recoverPeer(std::weak_ptr<Peer> weak) {
    QPointer<RtcSession> self(this);
    auto peer = weak.lock();
    // Recovery removes the peer and refreshes without forcing a membership check, so _setPeers
    // builds it anew only if it is still a wanted neighbour that this side offers to.
    if (!peer || stopped_ || !_isCurrent(peer)) co_return;
    auto removal = _remove(peer);
    co_await removal;
    if (!self) co_return;
    auto refresh = _refreshAndSetPeers(false);
    co_await refresh;
}

// --- signals of one sender

QCoro::Task<void> RtcSession::_signal(std::string from, rtc::Signal signal) {
    QPointer<RtcSession> self(this);
    const int a = attempt_;
    const std::string& own = identity_.deviceId;
    const auto existingIt = peers_.find(from);
    PeerPtr existing = existingIt == peers_.end() ? nullptr : existingIt->second;

    // Signals that cannot belong to a connection of ours never create one.
    switch (signal.kind) {
    case rtc::Signal::Kind::offer:
        // Offers are taken only from the side meant to offer to us; an offer arriving while a
        // remote description is set replaces the old record with a fresh one.
        if (!rtc::acceptsOfferFrom(own, from)) co_return;
        if (existing && existing->remoteDescriptionSet) {
            // The sender started over (it renewed or recovered): its old connection is gone.
            auto removal = _remove(existing);
            co_await removal;
            if (!self || attempt_ != a) co_return;
        }
        break;
    case rtc::Signal::Kind::answer:
        // An answer can only belong to our own offer, so it never creates a peer; a candidate may
        // create one only from the offering side, where it can arrive before its offer.
        if (!existing) co_return;
        break;
    case rtc::Signal::Kind::candidate:
        if (!existing && rtc::offersTo(own, from)) co_return;
        break;
    }

    // The existing record is reused or a new one is created; a refusal for lack of admission or
    // room throws out of _signal.
    auto peer = _peer(from);
    // current() is checked after every await because the peer may be removed, the attempt renewed
    // or the session destroyed meanwhile; self is tested first.
    const auto current = [&] { return self && _admitted() && attempt_ == a && _isCurrent(peer); };
    if (!current()) co_return;

    // Candidates that arrive before the remote description wait in pendingCandidates and are
    // applied in order right after it is set.
    const auto applyQueued = [&] {
        for (const auto& candidate : peer->pendingCandidates.take()) {
            try {
                peer->connection->addCandidate(candidate);
            } catch (...) {
                // One unreadable candidate does not spoil the others.
            }
        }
    };

    switch (signal.kind) {
    case rtc::Signal::Kind::offer:
    case rtc::Signal::Kind::answer: {
        const bool offer = signal.kind == rtc::Signal::Kind::offer;
        auto apply = peer->connection->setRemoteDescription(offer ? "offer" : "answer", signal.sdp);
        co_await apply;
        if (!current()) co_return;
        peer->remoteDescriptionSet = true;
        applyQueued();
        // An answer completes our own offer; an offer gets our answer, which is sent only if the
        // peer is still current once it is created.
        if (!offer) break;
        auto answer = peer->connection->createAnswer();
        const std::string sdp = co_await answer;
        if (!current()) co_return;
        _sendSignal(from, rtc::Signal::answer(sdp));
        break;
    }
    case rtc::Signal::Kind::candidate:
        if (signal.candidate.candidate.empty()) break;  // the end of the sender's candidates
        if (peer->remoteDescriptionSet) {
            peer->connection->addCandidate(signal.candidate);
        } else {
            peer->pendingCandidates.push(std::move(signal.candidate));
        }
        break;
    }
}

// --- the data channel

void RtcSession::_attachChannel(const PeerPtr& peer, std::unique_ptr<DataLink> channel) {
    // The channel is kept only for an admitted session and a current peer without a channel, with
    // the right label and a known public key; otherwise it is closed, so a second channel never
    // replaces the first.
    std::optional<std::string> publicKey;
    if (_admitted() && _isCurrent(peer) && !peer->channel && channel->label() == rtc::kChannelLabel &&
        options_.publicKeyOf) {
        publicKey = options_.publicKeyOf(peer->deviceId);
    }
    if (!publicKey) {
        channel->close();
        return;
    }
    // If building the authenticator from our ticket and the peer's key throws, the whole peer is
    // removed.
    peer->channel = std::move(channel);
    try {
        PeerAuthenticator::Clocks clocks{settings_.wallClock, settings_.monotonic};
        peer->authenticator = std::make_unique<PeerAuthenticator>(crypto_, options_.group, identity_,
                                                                  options_.observePolicy, *ticket_, peer->deviceId,
                                                                  *publicKey, settings_.policyKey, clocks);
    } catch (...) {
        _remove(peer);
        return;
    }

    const std::weak_ptr<Peer> weak = peer;
    // Authentication must finish within authTimeout of attaching the channel, or the peer is
    // invalidated and removed; _handleItem cancels this timer once both ways are done.
    peer->authTimer.start(settings_.authTimeout, [this, weak] {
        auto p = weak.lock();
        if (!p || !_isCurrent(p) || p->authenticated()) return;
        if (p->authenticator) p->authenticator->invalidate();
        _remove(p);
    });

    QPointer<RtcSession> self(this);
    DataLink::Handlers handlers;
    handlers.opened = [self, weak] {
        auto p = weak.lock();
        if (!self || !p || !self->_isCurrent(p)) return;
        // The hello goes through the same queue as data, so it stays ordered with the replies to
        // the peer's messages.
        self->_queueItem(p, ChannelItem{true, {}});
        self->_inspectRoute(p);
        self->_report();
    };
    handlers.closed = [self, weak] {
        // The other side closed: its connection is gone too, so recover as after a failure.
        auto p = weak.lock();
        if (!self || !p || !self->_isCurrent(p)) return;
        self->_scheduleRecovery(p, true);
        self->_report();
    };
    handlers.message = [self, weak](std::string data, bool binary) {
        if (self) self->_onChannelMessage(weak, std::move(data), binary);
    };
    peer->channel->setHandlers(std::move(handlers));
    // An already open channel gets its hello item here; _ensureHello sends a hello at most once,
    // so a second hello item sends nothing.
    if (peer->channel->isOpen()) _queueItem(peer, ChannelItem{true, {}});
}

void RtcSession::_onChannelMessage(const std::weak_ptr<Peer>& weak, std::string data, bool binary) {
    // Binary frames are dropped; text over four bytes per allowed unit exceeds the UTF-16 limit
    // anyway and is dropped without decoding, and valid UTF-8 is measured in UTF-16 units.
    if (binary || data.size() > 4 * rtc::kMaxChannelChars) return;
    if (isValidUtf8(data) && utf16Length(data) > rtc::kMaxChannelChars) return;
    auto peer = weak.lock();
    if (!peer || !_admitted() || !_isCurrent(peer)) return;
    _queueItem(peer, ChannelItem{false, std::move(data)});
}

QCoro::Task<void> RtcSession::_queueItem(PeerPtr peer, ChannelItem item) {
    // A peer with too many unfinished items is dropped whole instead of losing single items, so
    // its data is only ever taken in order.
    if (peer->queued >= rtc::kMaxQueuedItems) {
        if (peer->authenticator) peer->authenticator->invalidate();
        _remove(peer);
        co_return;
    }
    ++peer->queued;
    QPointer<RtcSession> self(this);
    // The queue runs one item at a time; queued drops again after each item, even a failed one,
    // because the failure is swallowed below.
    auto turn = peer->queue.run(this, [self, weak = std::weak_ptr<Peer>(peer), item = std::move(item)] {
        return self->_runItem(weak, item);
    });
    try {
        co_await turn;
    } catch (...) {
    }
    --peer->queued;
}

QCoro::Task<void> RtcSession::_runItem(std::weak_ptr<Peer> weak, ChannelItem item) {
    auto peer = weak.lock();
    // Items run only while the peer is current and its authenticator is live, so everything still
    // queued after an invalidation does nothing; any throw rejects the peer.
    if (!peer || !_admitted() || !_isCurrent(peer) || !peer->authenticator || !peer->authenticator->isLive()) {
        co_return;
    }
    try {
        _handleItem(peer, item);
    } catch (...) {
        _reject(peer);
    }
}

void RtcSession::_handleItem(const PeerPtr& peer, const ChannelItem& item) {
    QPointer<RtcSession> self(this);
    // Every item, data included, first makes sure our hello went out, so a peer's early hello is
    // answered only after our own.
    _ensureHello(peer);
    if (item.hello) return;

    const auto message = parseJson(item.text);
    if (!message || !message->is_object()) throw FormatError(kInvalidPeerData);
    const auto typeIt = message->find("type");
    // A missing or non-string type becomes "", which is rejected below like any unknown type.
    const std::string type = typeIt != message->end() && typeIt->is_string() ? typeIt->get<std::string>() : "";

    if (type == "hello" || type == "proof") {
        // receive may throw, which rejects the peer; a reply goes out only if the peer is still
        // current and admitted, and is marked sent after sendText.
        const auto reply = peer->authenticator->receive(*message);
        if (!self) return;
        if (reply && _isCurrent(peer) && _admitted()) {
            if (peer->channel) peer->channel->sendText(dumpJson(*reply));
            peer->authenticator->markProofSent();
        }
        // The timer is still active only on the first completion, so the route is read once more,
        // just once.
        if (peer->authenticated() && peer->authTimer.active()) {
            peer->authTimer.cancel();
            // Read the route once more: a relayed candidate of the other side that first showed up
            // as peer-reflexive has been signaled by now.
            _inspectRoute(peer);
        }
        _report();
    } else if (type == "message") {
        _acceptMessage(peer, *message);
    } else {
        throw StateError(kUnauthenticatedMessage);
    }
}

void RtcSession::_ensureHello(const PeerPtr& peer) {
    if (peer->helloSent || !peer->channel) return;
    peer->helloSent = true;
    peer->channel->sendText(dumpJson(peer->authenticator->hello()));
}

void RtcSession::_acceptMessage(const PeerPtr& peer, const Json& message) {
    const auto envelopeIt = message.find("envelope");
    // The frame must hold exactly two keys, the type and an object envelope, and arrive after
    // authentication has completed both ways.
    if (message.size() != 2 || envelopeIt == message.end() || !envelopeIt->is_object() || !peer->authenticated()) {
        throw StateError(kMessageMismatch);
    }
    const Envelope envelope = Envelope::fromJson(*envelopeIt);
    const Group& group = options_.group;
    // The envelope needs the group's current nonzero key epoch and group ID, and must be sent by
    // this peer, a current member; any mismatch drops the whole peer.
    if (envelope.keyEpoch == 0 || envelope.keyEpoch != group.keyEpoch || envelope.groupId != group.groupId ||
        envelope.senderId != peer->deviceId || !options_.memberIds().count(envelope.senderId) || !_admitted() ||
        !peer->authenticated()) {
        throw StateError(kMessageMismatch);
    }
    if (options_.onEnvelope) options_.onEnvelope(envelope);
}

void RtcSession::_reject(const PeerPtr& peer) {
    // Invalidating first makes every item still queued for the peer do nothing before it is
    // removed.
    if (peer->authenticator) peer->authenticator->invalidate();
    status_ = rtc_status::peerRejected;
    _remove(peer);
    _report();
}

// --- the route

QCoro::Task<void> RtcSession::_inspectRoute(std::weak_ptr<Peer> weak) {
    QPointer<RtcSession> self(this);
    auto peer = weak.lock();
    // The statistics are read asynchronously and applied only to a peer still current; when no
    // route can be read from them, the route stays as it was.
    if (!peer || !peer->connection) co_return;
    try {
        auto read = peer->connection->statistics();
        const Json reports = co_await read;
        if (!self || !_isCurrent(peer)) co_return;
        if (const auto route = rtc::routeFromStatistics(reports)) {
            peer->route = *route;
            _report();
        }
    } catch (...) {
        // The route stays as it was.
    }
}

// --- removal

QCoro::Task<void> RtcSession::_remove(PeerPtr peer) {
    // The record is erased only when the map still holds it, so removing a stale record never
    // drops its replacement.
    if (_isCurrent(peer)) peers_.erase(peer->deviceId);
    auto retire = _retire(std::move(peer));
    co_await retire;
}

QCoro::Task<void> RtcSession::_retire(PeerPtr peer) {
    // Timers and the authenticator are stopped before closing, so no timeout, recovery or item
    // acts on a peer that is closing.
    peer->recoveryTimer.cancel();
    peer->authTimer.cancel();
    if (peer->authenticator) peer->authenticator->invalidate();
    // Both close at once; each is bounded.
    std::optional<QCoro::Task<void>> channel;
    if (peer->channel) channel = peer->channel->close();
    std::optional<QCoro::Task<void>> connection;
    if (peer->connection) connection = peer->connection->close();
    if (channel) co_await *channel;
    if (connection) co_await *connection;
}

void RtcSession::_closeAllPeers() {
    std::vector<PeerPtr> peers;
    // Emptying the map makes every peer stop being current at once; the per-sender signal chains
    // are dropped with them, and closing runs in the background.
    for (auto& [id, peer] : std::exchange(peers_, {})) peers.push_back(std::move(peer));
    signalChains_.clear();
    // Each batch waits for the previous batch before resolving, so awaiting the latest
    // closingPeers_ covers every batch started before it.
    auto previous = std::move(closingPeers_);
    closingPeers_ = std::make_shared<SharedResult<Done>>();
    _closePeers(std::move(peers), std::move(previous), closingPeers_);
}

QCoro::Task<void> RtcSession::_closePeers(std::vector<PeerPtr> peers, std::shared_ptr<SharedResult<Done>> previous,
                                          std::shared_ptr<SharedResult<Done>> done) {
    std::vector<QCoro::Task<void>> closes;
    for (auto& peer : peers) closes.push_back(_retire(std::move(peer)));
    for (auto& close : closes) co_await close;
    if (previous) {
        auto wait = awaitShared(std::move(previous));
        co_await wait;
    }
    done->resolve(Done{});
}

// --- broadcast

int RtcSession::broadcast(const Envelope& envelope) {
    // Only our own envelopes for the group's current nonzero key epoch are sent; anything else
    // returns 0.
    if (!_admitted()) return 0;
    const Group& group = options_.group;
    if (envelope.keyEpoch == 0 || envelope.keyEpoch != group.keyEpoch || envelope.groupId != group.groupId ||
        envelope.senderId != identity_.deviceId) {
        return 0;
    }
    Json frame = Json::object();
    frame["type"] = "message";
    frame["envelope"] = envelope.toJson();
    const std::string text = dumpJson(frame);
    const auto members = options_.memberIds();
    std::vector<PeerPtr> snapshot;
    // A snapshot is walked, and each peer is checked again for being current, authenticated, live,
    // a member and open; only sends that sendText reports as done are counted.
    for (const auto& [id, peer] : peers_) snapshot.push_back(peer);
    int sent = 0;
    for (const auto& peer : snapshot) {
        if (!_admitted()) break;
        if (!peer->authenticated() || !peer->authenticator->isLive() || !members.count(peer->deviceId) ||
            !_isCurrent(peer) || !peer->channel || !peer->channel->isOpen()) {
            continue;
        }
        if (peer->channel->sendText(text)) ++sent;
    }
    return sent;
}

}  // namespace hushwren
