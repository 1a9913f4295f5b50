// The session's life: validity, start, renewal, disconnect, stop, signaling events and membership
// verification. The peers themselves live in rtc_session_peers.cpp.
#include <algorithm>
#include <chrono>
#include <utility>

#include <QDateTime>

#include "core/errors.h"
#include "services/connection/build_settings.h"
#include "services/connection/service_errors.h"
#include "services/rtc/rtc_session_internal.h"

namespace hushwren {
namespace {

// Caps the ticket expiry timer at 15 minutes, so a policy that lasts longer still leads to a
// renewal after that time.
constexpr std::int64_t kMaxTicketTimerMs = 900000;
// Relay credentials are renewed 4 minutes before their expiresAt; when that moment has already
// passed, renewal runs after kRelayRenewLateMs (1 minute).
constexpr std::int64_t kRelayRenewAheadMs = 240000;
constexpr std::int64_t kRelayRenewLateMs = 60000;

// A group is usable only with a positive key epoch, the exact protocol version and privacy epoch
// of this build, and a minimum client build no newer than this one.
bool acceptableGroup(const Group& group) {
    return group.keyEpoch > 0 && group.protocolVersion == kProtocolVersion && group.privacyEpoch == kPrivacyEpoch &&
           group.minClientBuild <= kClientBuild;
}

}  // namespace

RtcSessionSettings RtcSessionSettings::fromBuild() {
    const auto& build = BuildSettings::current();
    RtcSessionSettings settings;
    settings.policyKey = build.policyKey.toStdString();
    settings.stunFallbackUrl = build.stunFallbackUrl().toStdString();
    return settings;
}

RtcSession::RtcSession(RtcSessionOptions options, RtcSessionSettings settings, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      settings_(std::move(settings)),
      status_(rtc_status::connecting),
      relayRenewTimer_(this),
      ticketExpiryTimer_(this),
      renewTimer_(this) {
    // Without a client, identity_ and crypto_ keep their defaults, and _start later fails with
    // TransportChangedException.
    if (options_.client) {
        identity_ = options_.client->identity();
        crypto_ = options_.client->crypto();
    }
    pingTimer_.setInterval(static_cast<int>(settings_.pingInterval.count()));
    // The ping timer runs only once _start has installed a socket, and it skips the ping whenever
    // that socket is not open.
    connect(&pingTimer_, &QTimer::timeout, this, [this] {
        if (_socketOpen()) socket_->webSocket()->ping();
    });
}

RtcSession::~RtcSession() {
    // Marking the session stopped and bumping the attempt makes every later check of stopped_ or
    // attempt_ see pending work as outdated, before the peers are handed off to close in the
    // background.
    stopped_ = true;
    ++attempt_;
    _cancelTimers();
    // Everything still open is closed in the background; no handler reaches this session again.
    for (auto& [id, peer] : std::exchange(peers_, {})) _retire(peer);
}

// --- validity

std::int64_t RtcSession::_wallNow() const {
    // Both clocks can be supplied through the settings; otherwise the system clocks are used.
    return settings_.wallClock ? settings_.wallClock() : QDateTime::currentMSecsSinceEpoch();
}

std::int64_t RtcSession::_monotonicNow() const {
    if (settings_.monotonic) return settings_.monotonic();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RtcSession::_credentialsValid() const {
    if (stopped_ || !options_.canSend || !options_.canSend()) return false;
    if (!acceptableGroup(options_.group)) return false;
    // Freshness is judged on the wall clock, but the policy's lifetime is counted on the monotonic
    // clock from acceptance. Example: with 300000 ms remaining at acceptance, credentials turn
    // invalid 300000 monotonic ms later, even if the wall clock is set back.
    return ticket_ && ticket_->isFreshAt(_wallNow()) && _monotonicNow() - ticketAcceptedAt_ < policyRemainingMs_;
}

// Admission also requires that membership has been verified up to the latest members_changed
// count.
bool RtcSession::_admitted() const { return _credentialsValid() && membershipVerified_ == membershipRequested_; }

bool RtcSession::_socketOpen() const { return socket_ && socket_->isOpen(); }

// --- starting

QCoro::Task<void> RtcSession::start() {
    QPointer<RtcSession> self(this);
    // A second start for an attempt already starting, or with a socket already open, returns at
    // once instead of racing the first.
    if (stopped_ || startingAttempt_ == attempt_ || _socketOpen()) co_return;
    const int a = attempt_;
    startingAttempt_ = a;
    bool failed = false;
    try {
        auto run = _start(a);
        co_await run;
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    // A failure is reported only for the attempt that is still current and while sending is
    // allowed; failures of outdated attempts end silently.
    if (failed && attempt_ == a && options_.canSend && options_.canSend()) {
        status_ = rtc_status::interrupted;
        if (options_.onDisconnected) options_.onDisconnected();
        if (self) _report();
    }
    // The marker is cleared only if no newer start has replaced it in the meantime.
    if (self && startingAttempt_ == a) startingAttempt_ = -1;
}

QCoro::Task<void> RtcSession::_start(int a) {
    QPointer<RtcSession> self(this);
    const auto moved = [&] { return !self || stopped_ || attempt_ != a; };

    // Peers of the previous attempt must finish closing before this attempt can create new ones.
    if (auto closing = closingPeers_) {
        auto wait = awaitShared(closing);
        co_await wait;
        if (moved()) co_return;
    }

    const Group& group = options_.group;
    if (!options_.canSend || !options_.canSend() || group.keyEpoch <= 0 || group.protocolVersion != kProtocolVersion) {
        status_ = rtc_status::needsMigration;
        _report();
        co_return;
    }

    auto verify = _verifyMembership(a);
    co_await verify;
    if (moved()) co_return;

    auto fetch = options_.fetchTicket();
    ParticipationTicket ticket = co_await fetch;
    if (moved() || !options_.canSend()) co_return;
    const std::int64_t now = _wallNow();
    // The ticket must belong to this group, key epoch, device and public key, and carry an
    // acceptable, fresh policy; otherwise StateError makes start() report the session as
    // interrupted.
    if (ticket.groupId != group.groupId || ticket.keyEpoch != group.keyEpoch || ticket.deviceId != identity_.deviceId ||
        ticket.publicKey != identity_.publicKey || !ticket.policy.isAcceptable() || !ticket.isFreshAt(now)) {
        throw StateError(kTicketUnavailable);
    }

    ticket_ = ticket;
    policyRemainingMs_ = ticket.policy.expiresAt - now;
    ticketAcceptedAt_ = _monotonicNow();
    // A policy already expired gives a delay of 0, so the timer fires at once; one with an hour
    // left fires after the 15-minute cap and renews early.
    ticketExpiryTimer_.start(std::chrono::milliseconds(std::clamp<std::int64_t>(policyRemainingMs_, 0, kMaxTicketTimerMs)),
                             [this] {
                                 ticket_.reset();
                                 status_ = rtc_status::ticketExpired;
                                 _renewCredentials();
                             });
    renewTimer_.start(settings_.renewInterval, [this] { _renewCredentials(); });

    ApiClient* client = options_.client.data();
    if (!client) throw TransportChangedException();
    Json configuration;
    bool fetched = false;
    try {
        auto ice = client->iceConfiguration();
        configuration = co_await ice;
        if (!self) co_return;
        iceServers_ = rtc::iceServersFrom(configuration);
        fetched = true;
    } catch (...) {
        // A failed ICE fetch is tolerated while the session is still admitted; otherwise the error
        // goes to start(), which reports the attempt as interrupted.
        if (!self || !_admitted()) throw;
    }
    if (!fetched) {
        Json fallback = Json::array();
        // With no fallback URL configured, the list stays empty and peers gather no STUN
        // candidates.
        if (!settings_.stunFallbackUrl.empty()) fallback.push_back(Json{{"urls", settings_.stunFallbackUrl}});
        configuration = Json{{"iceServers", fallback}, {"relayConfigured", false}};
        iceServers_ = rtc::iceServersFrom(configuration);
    }

    if (!_admitted() || attempt_ != a) co_return;
    const auto relay = configuration.find("relayConfigured");
    const bool relayConfigured = relay != configuration.end() && relay->is_boolean() && relay->get<bool>();
    status_ = relayConfigured ? rtc_status::relayEnabled : rtc_status::noRelay;

    // The client is read again because it may have gone away while the ICE configuration was
    // awaited.
    client = options_.client.data();
    if (!client) throw TransportChangedException();
    auto open = client->socket(QString::fromStdString(group.groupId));
    std::unique_ptr<ServiceSocket> socket = co_await open;
    if (!self) co_return;
    // A socket that opens for an outdated or no longer admitted attempt is closed rather than
    // kept.
    if (!_admitted() || attempt_ != a) {
        _closeSocket(std::move(socket));
        co_return;
    }

    socket_ = std::move(socket);
    pingTimer_.start();
    if (const auto expires = configuration.find("expiresAt");
        expires != configuration.end() && expires->is_number()) {
        const double expiresAt = expires->get<double>();
        // Example: an expiresAt 600000 ms ahead gives a delay of 360000 ms; one only 100000 ms
        // ahead goes negative and falls back to 60000 ms. The upper bound keeps the delay within a
        // 32-bit millisecond count.
        const double ahead = expiresAt - static_cast<double>(kRelayRenewAheadMs) - static_cast<double>(_wallNow());
        const std::int64_t delay = ahead > 0 ? static_cast<std::int64_t>(std::min(ahead, 2147483647.0)) : kRelayRenewLateMs;
        relayRenewTimer_.start(std::chrono::milliseconds(delay), [this] { _renewCredentials(); });
    }

    const ServiceSocket* current = socket_.get();
    // The handlers capture the socket and the attempt, so events from a replaced socket or an
    // ended attempt are ignored.
    connect(current, &ServiceSocket::textMessageReceived, this, [this, current, a](const QString& text) {
        if (socket_.get() == current && attempt_ == a) _event(text);
    });
    connect(current, &ServiceSocket::disconnected, this, [this, current] { _disconnected(current); });
    connect(current, &ServiceSocket::errorOccurred, this, [this, current] { _disconnected(current); });
    // The handlers are connected before the socket starts, so no event it raises is missed.
    socket_->start();
    if (!self || attempt_ != a) co_return;
    _report();
    if (options_.onSyncNeeded) options_.onSyncNeeded();
}

// --- membership

RtcSession::MembersRefresh RtcSession::_joinMembersRefresh() {
    // Only one refresh runs at a time; joiners share its result and its target, the
    // membershipRequested_ count at the moment it began.
    if (membersRefresh_) return *membersRefresh_;
    MembersRefresh refresh{std::make_shared<SharedResult<Done>>(), membershipRequested_};
    membersRefresh_ = refresh;
    _runMembersRefresh(refresh.result);
    // The refresh may have ended at once; a caller joining it then still gets its outcome.
    return refresh;
}

QCoro::Task<void> RtcSession::_runMembersRefresh(std::shared_ptr<SharedResult<Done>> result) {
    QPointer<RtcSession> self(this);
    std::exception_ptr failure;
    try {
        if (!options_.refreshMembers) throw StateError("no member refresh");
        auto refresh = options_.refreshMembers();
        co_await refresh;
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot is cleared only while it still holds this refresh, so a newer refresh is left in
    // place.
    if (self && membersRefresh_ && membersRefresh_->result == result) membersRefresh_.reset();
    if (failure) {
        result->reject(failure);
    } else {
        result->resolve(Done{});
    }
}

QCoro::Task<void> RtcSession::_verifyMembership(int a) {
    QPointer<RtcSession> self(this);
    // A members_changed that arrives during a refresh raises membershipRequested_ above that
    // refresh's target, and the loop then runs one more refresh.
    while (self && !stopped_ && attempt_ == a && membershipVerified_ != membershipRequested_) {
        const MembersRefresh joined = _joinMembersRefresh();
        auto wait = awaitShared(joined.result);
        co_await wait;
        if (!self) co_return;
        // Taking the maximum keeps a refresh that finishes with an older target from lowering the
        // verified count.
        membershipVerified_ = std::max(membershipVerified_, joined.target);
    }
}

// --- renewal, disconnect, stop

void RtcSession::_cancelTimers() {
    relayRenewTimer_.cancel();
    ticketExpiryTimer_.cancel();
    renewTimer_.cancel();
    pingTimer_.stop();
}

QCoro::Task<void> RtcSession::_endAttempt() {
    // The steps before the first co_await run as soon as this is called, so callers that do not
    // await it, such as _disconnected, still find the attempt bumped, the timers stopped and the
    // socket taken away at once.
    ++attempt_;
    _cancelTimers();
    ticket_.reset();
    auto socket = std::move(socket_);
    _closeAllPeers();
    auto closing = closingPeers_;
    // From here on only what this coroutine holds is used: the session may be gone.
    auto closeSocket = _closeSocket(std::move(socket));
    co_await closeSocket;
    auto closePeers = awaitShared(std::move(closing));
    co_await closePeers;
}

QCoro::Task<void> RtcSession::_renewCredentials() {
    QPointer<RtcSession> self(this);
    // The session is not stopped here: _endAttempt leaves socket_ empty, so the following start()
    // is free to open a new one.
    if (stopped_) co_return;
    auto end = _endAttempt();
    co_await end;
    if (!self || stopped_) co_return;
    status_ = rtc_status::renewing;
    start();
}

void RtcSession::_disconnected(const ServiceSocket* socket) {
    // Both disconnected and errorOccurred can fire for one socket; the first ends the attempt and
    // takes socket_, so the second no longer matches and is ignored.
    if (!socket || socket_.get() != socket) return;
    onlinePeerIds_.clear();
    _endAttempt();
    status_ = rtc_status::signalingLost;
    QPointer<RtcSession> self(this);
    _report();
    // The report callback may destroy the session, so it is checked again before the disconnect
    // callback runs.
    if (self && !stopped_ && options_.onDisconnected) options_.onDisconnected();
}

QCoro::Task<void> RtcSession::stop() {
    // The first call starts the stop; every later call awaits the same shared result.
    if (!stopResult_) {
        stopResult_ = std::make_shared<SharedResult<Done>>();
        _runStop(stopResult_);
    }
    auto wait = awaitShared(stopResult_);
    co_await wait;
}

QCoro::Task<void> RtcSession::_runStop(std::shared_ptr<SharedResult<Done>> result) {
    // Setting stopped_ first makes start(), renewal and event handling refuse to work while the
    // attempt is ending.
    stopped_ = true;
    auto end = _endAttempt();
    co_await end;
    result->resolve(Done{});
}

QCoro::Task<void> RtcSession::_closeSocket(std::unique_ptr<ServiceSocket> socket) {
    if (!socket) co_return;
    socket->disconnect();  // no more events from it: it is no longer the session's socket
    if (socket->webSocket()->state() != QAbstractSocket::UnconnectedState) {
        // Closing waits for whichever comes first, the socket's disconnected signal or
        // kCloseTimeout (2 s).
        auto ended = Race<Done>::create();
        QObject::connect(socket->webSocket(), &QWebSocket::disconnected, ended->context(),
                         ended->guard([](Race<Done>& race) { race.resolve(Done{}); }));
        ended->timeoutAfter(kCloseTimeout, [] { return std::make_exception_ptr(std::runtime_error("close timed out")); });
        socket->close();
        try {
            co_await *ended;
        } catch (...) {
            // A socket that does not close in time is dropped all the same.
        }
    }
    // Ownership is released to Qt, which deletes the socket later from the event loop instead of
    // in the middle of this call.
    socket.release()->deleteLater();
}

// --- signaling events

void RtcSession::_event(const QString& text) {
    // Frames are dropped without a reply while the credentials are not valid; unknown types and
    // malformed frames are ignored as well.
    if (!_credentialsValid()) return;
    const auto frame = rtc::parseSignalingFrame(text);
    if (!frame) return;
    const auto typeIt = frame->find("type");
    if (typeIt == frame->end() || !typeIt->is_string()) return;
    const auto& type = typeIt->get_ref<const std::string&>();
    QPointer<RtcSession> self(this);

    if (type == "client_upgrade_required") {
        ticket_.reset();
        if (auto* client = options_.client.data()) {
            client->demandUpgrade(UpgradeRequiredException(kUpgradeRequiredMessage, std::nullopt, false));
        }
        if (self) stop();
    } else if (type == "keys_changed" || type == "participation_expired" || type == "group_left" ||
               type == "group_client_upgrade_required") {
        ticket_.reset();
        _disconnected(socket_.get());
    } else if (type == "peers") {
        const auto list = frame->find("peers");
        if (list == frame->end() || !list->is_array()) return;
        onlinePeerIds_.clear();
        // Entries that are not strings are skipped; a failed refresh reports membersSyncing, but
        // only for the attempt that received the list.
        for (const auto& item : *list) {
            if (item.is_string()) onlinePeerIds_.push_back(item.get<std::string>());
        }
        _statusOnFailure(_refreshAndSetPeers(false), rtc_status::membersSyncing, attempt_);
    } else if (type == "members_changed") {
        // Raising the requested count makes _admitted() false until a refresh that started after
        // this notice has succeeded.
        ++membershipRequested_;
        _verifyAndSetPeers(attempt_);
    } else if (type == "signal") {
        const auto from = frame->find("from");
        const auto signal = frame->find("signal");
        if (from == frame->end() || !from->is_string() || signal == frame->end() || !signal->is_object()) return;
        const std::string sender = from->get<std::string>();
        // Signals from one sender run one after another, in arrival order; a failed one reports
        // signalFailed.
        _statusOnFailure(_signalInTurn(sender, *signal, attempt_), rtc_status::signalFailed, attempt_);
    } else if (type == "message_available") {
        try {
            // Exceptions raised by the sync callback are swallowed so that they do not escape the
            // socket's message handler.
            if (options_.onSyncNeeded) options_.onSyncNeeded();
        } catch (...) {
        }
    }
}

QCoro::Task<void> RtcSession::_statusOnFailure(QCoro::Task<void> work, QString status, int a) {
    QPointer<RtcSession> self(this);
    bool failed = false;
    try {
        co_await work;
    } catch (...) {
        failed = true;
    }
    if (failed && self && attempt_ == a) {
        status_ = status;
        _report();
    }
}

QCoro::Task<void> RtcSession::_verifyAndSetPeers(int a) {
    QPointer<RtcSession> self(this);
    bool failed = false;
    try {
        auto refresh = _refreshAndSetPeers(true);
        co_await refresh;
    } catch (...) {
        failed = true;
    }
    // A failed verification after members_changed drops the ticket and ends the attempt, just like
    // a lost socket.
    if (failed && self && attempt_ == a) {
        ticket_.reset();
        _disconnected(socket_.get());
    }
}

QCoro::Task<void> RtcSession::_signalInTurn(std::string from, Json signal, int a) {
    QPointer<RtcSession> self(this);
    // signalChains_ keeps one chain per sender, so a later signal from that sender waits for the
    // earlier one to finish.
    auto turn = signalChains_[from].run(this, [self, from, signal, a] { return _signalStep(self, from, signal, a); });
    co_await turn;
}

// The step takes only a guarded pointer because the chain may run it after the session is gone. A
// sender who is still unknown after one member refresh is dropped, and a malformed signal raises
// through Signal::fromJson.
QCoro::Task<void> RtcSession::_signalStep(QPointer<RtcSession> session, std::string from, Json signal, int a) {
    const auto moved = [&] { return !session || session->stopped_ || session->attempt_ != a; };
    if (moved()) co_return;
    if (!session->options_.memberIds().count(from)) {
        const MembersRefresh joined = session->_joinMembersRefresh();
        auto wait = awaitShared(joined.result);
        co_await wait;
        if (moved() || !session->options_.memberIds().count(from)) co_return;
    }
    auto handle = session->_signal(from, rtc::Signal::fromJson(signal));
    co_await handle;
}

// --- report

ConnectionReport RtcSession::report() const {
    ConnectionReport r;
    r.signalingOpen = _socketOpen();
    for (const auto& [id, peer] : peers_) {
        // An authenticated peer counts as direct or relay by its route; an unauthenticated one, or
        // one still "connecting", counts as connecting, and an authenticated peer with any other
        // route counts in none of them.
        const bool authenticated = peer->authenticated();
        if (authenticated && peer->route == "direct") ++r.directPeers;
        if (authenticated && peer->route == "relay") ++r.relayPeers;
        if (peer->route == "connecting" || !authenticated) ++r.connectingPeers;
    }
    r.lastConnectMs = lastConnectMs_;
    r.status = status_;
    return r;
}

void RtcSession::_report() {
    if (stopped_ || !options_.onReport) return;
    options_.onReport(report());
}

}  // namespace hushwren
