// RtcSession: the direct connections of the open chat space. It holds the group's signaling socket,
// keeps up to eight WebRTC peer connections to the members next to this device on a ring of device
// IDs, authenticates every peer with the hello/proof exchange of PeerAuthenticator before trusting
// anything it sends, and hands the envelopes it verified to the chat controller. The service's
// message log stays the record: every failure here only falls back to ordinary sync, with a status
// text that says so.
//
// Created, fed and stopped by the chat controller (one session per open chat space); everything
// runs on the Qt thread. Guarantees:
// - Nothing is sent to or accepted from the network unless the session is admitted: the controller
//   may send to the group, the group is at protocol 2 and privacy epoch 2 with a key epoch, the
//   device's own participation ticket is fresh on both clocks, and the controller's view of the
//   membership has been verified since the service last reported a change.
// - Work of an older attempt (before a disconnect, renewal or stop) is dropped; so is anything a
//   removed peer still delivers, and anything a coroutine finds after the session is gone.
// - A peer's data is taken only in order, after its authenticator has completed both ways and
//   while it is live; any failure drops that peer alone.
// - Every wait is bounded: closes take at most two seconds, WebRTC operations ten.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/envelope.h"
#include "core/group.h"
#include "core/identity.h"
#include "core/participation_ticket.h"
#include "services/connection/api_client.h"
#include "services/connection/race.h"
#include "services/connection/service_socket.h"
#include "services/rtc/one_shot_timer.h"
#include "services/rtc/peer_link.h"
#include "services/rtc/rtc_protocol.h"
#include "services/rtc/task_chain.h"

namespace hushwren {

// The peer-to-peer status of the open chat space, for the interface.
struct ConnectionReport {
    bool signalingOpen = false;
    int directPeers = 0;      // authenticated peers reached directly
    int relayPeers = 0;       // authenticated peers reached through a relay
    int connectingPeers = 0;  // peers without a route yet or not authenticated
    std::optional<std::int64_t> lastConnectMs;  // creation to connection of the latest peer
    QString status;

    bool operator==(const ConnectionReport&) const = default;
};

// What the session is given by the chat controller.
struct RtcSessionOptions {
    QPointer<ApiClient> client;  // the socket, the ICE configuration, the identity and crypto
    Group group;
    std::function<std::set<std::string>()> memberIds;  // the active members' device IDs
    std::function<bool()> canSend;                     // may send to the group, session still current
    std::function<std::optional<std::string>(const std::string& deviceId)> publicKeyOf;
    std::function<QCoro::Task<ParticipationTicket>()> fetchTicket;  // fetched and verified
    std::function<QCoro::Task<void>()> refreshMembers;
    std::function<void(const ClientPolicy&)> observePolicy;  // a peer's policy, for the policy floor
    std::function<void(const Envelope&)> onEnvelope;         // a verified envelope from a peer
    std::function<void()> onSyncNeeded;
    std::function<void()> onDisconnected;  // the session cannot go on; the controller reconnects
    std::function<void(const ConnectionReport&)> onReport;
};

// How the session runs: the build's values by default; tests shorten the timers and reach peers
// over loopback.
struct RtcSessionSettings {
    std::string policyKey;        // verifies the tickets peers present
    std::string stunFallbackUrl;  // used when the ICE configuration cannot be read; empty for none
    PeerNetwork network;
    std::chrono::milliseconds authTimeout{12000};     // a peer must authenticate within this
    std::chrono::milliseconds renewInterval{300000};  // peers are rebuilt at least this often
    std::chrono::milliseconds pingInterval{20000};    // signaling socket keepalive
    std::function<std::int64_t()> wallClock;          // ms since the epoch; default: now
    std::function<std::int64_t()> monotonic;          // ms; default: a steady clock

    // The policy key and STUN fallback of this build.
    static RtcSessionSettings fromBuild();
};

class RtcSession : public QObject {
public:
    explicit RtcSession(RtcSessionOptions options, RtcSessionSettings settings = RtcSessionSettings::fromBuild(),
                        QObject* parent = nullptr);
    ~RtcSession() override;

    // Connects: membership, ticket, ICE configuration, signaling socket. Safe to call repeatedly; a
    // failure is reported through onDisconnected and the status, never raised.
    QCoro::Task<void> start();
    // Ends the session for good; every call waits for the same end: the socket, all peers and any
    // earlier closing closed.
    QCoro::Task<void> stop();
    // Sends an own envelope to every authenticated peer; returns how many it went to.
    int broadcast(const Envelope& envelope);

    [[nodiscard]] bool _credentialsValid() const;
    [[nodiscard]] bool _admitted() const;

    // The current report, as onReport would receive it.
    [[nodiscard]] ConnectionReport report() const;
    [[nodiscard]] const QString& status() const { return status_; }
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;
    struct ChannelItem {
        bool hello = false;  // only make sure the hello went out
        std::string text;
    };
    struct MembersRefresh {
        std::shared_ptr<SharedResult<Done>> result;
        std::int64_t target = 0;
    };

    QCoro::Task<void> _start(int a);
    QCoro::Task<void> _runStop(std::shared_ptr<SharedResult<Done>> result);
    QCoro::Task<void> _verifyMembership(int a);
    MembersRefresh _joinMembersRefresh();
    QCoro::Task<void> _runMembersRefresh(std::shared_ptr<SharedResult<Done>> result);
    QCoro::Task<void> _endAttempt();
    QCoro::Task<void> _renewCredentials();
    void _disconnected(const ServiceSocket* socket);
    void _event(const QString& text);
    QCoro::Task<void> _statusOnFailure(QCoro::Task<void> work, QString status, int a);
    QCoro::Task<void> _verifyAndSetPeers(int a);
    QCoro::Task<void> _refreshAndSetPeers(bool force);
    QCoro::Task<void> _setPeers(std::vector<std::string> online);
    QCoro::Task<void> _signalInTurn(std::string from, Json signal, int a);
    static QCoro::Task<void> _signalStep(QPointer<RtcSession> session, std::string from, Json signal, int a);
    QCoro::Task<void> _signal(std::string from, rtc::Signal signal);
    PeerPtr _peer(const std::string& deviceId);
    void _attachChannel(const PeerPtr& peer, std::unique_ptr<DataLink> channel);
    void _onConnectionState(const std::weak_ptr<Peer>& weak, const std::string& state);
    void _scheduleRecovery(const PeerPtr& peer, bool failed);
    QCoro::Task<void> _recoverPeer(std::weak_ptr<Peer> weak);
    void _onChannelMessage(const std::weak_ptr<Peer>& weak, std::string data, bool binary);
    QCoro::Task<void> _queueItem(PeerPtr peer, ChannelItem item);
    QCoro::Task<void> _runItem(std::weak_ptr<Peer> weak, ChannelItem item);
    void _handleItem(const PeerPtr& peer, const ChannelItem& item);
    void _ensureHello(const PeerPtr& peer);
    void _acceptMessage(const PeerPtr& peer, const Json& message);
    void _reject(const PeerPtr& peer);
    QCoro::Task<void> _inspectRoute(std::weak_ptr<Peer> weak);
    QCoro::Task<void> _remove(PeerPtr peer);
    static QCoro::Task<void> _retire(PeerPtr peer);
    void _closeAllPeers();
    static QCoro::Task<void> _closePeers(std::vector<PeerPtr> peers, std::shared_ptr<SharedResult<Done>> previous,
                                         std::shared_ptr<SharedResult<Done>> done);
    static QCoro::Task<void> _closeSocket(std::unique_ptr<ServiceSocket> socket);
    void _cancelTimers();
    void _sendSignal(const std::string& to, const rtc::Signal& signal);
    void _report();
    [[nodiscard]] bool _isCurrent(const PeerPtr& peer) const;
    [[nodiscard]] bool _socketOpen() const;
    [[nodiscard]] std::int64_t _wallNow() const;
    [[nodiscard]] std::int64_t _monotonicNow() const;

    RtcSessionOptions options_;
    RtcSessionSettings settings_;
    Identity identity_;
    CryptoService crypto_;

    bool stopped_ = false;
    int startingAttempt_ = -1;  // the attempt whose start is under way, or -1
    int attempt_ = 0;
    std::unique_ptr<ServiceSocket> socket_;
    std::optional<ParticipationTicket> ticket_;
    std::int64_t ticketAcceptedAt_ = 0;  // monotonic ms
    std::int64_t policyRemainingMs_ = 0;
    std::int64_t membershipRequested_ = 0;
    std::int64_t membershipVerified_ = 0;
    std::optional<MembersRefresh> membersRefresh_;
    std::vector<std::string> onlinePeerIds_;
    std::map<std::string, PeerPtr> peers_;
    std::map<std::string, int> failureMultiplier_;
    std::map<std::string, TaskChain> signalChains_;
    TaskChain peerUpdates_;
    std::shared_ptr<SharedResult<Done>> closingPeers_;
    std::vector<IceServer> iceServers_;
    std::optional<std::int64_t> lastConnectMs_;
    QString status_;
    OneShotTimer relayRenewTimer_;
    OneShotTimer ticketExpiryTimer_;
    OneShotTimer renewTimer_;
    QTimer pingTimer_;
    std::shared_ptr<SharedResult<Done>> stopResult_;
};

}  // namespace hushwren
