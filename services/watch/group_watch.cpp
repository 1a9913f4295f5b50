// The watch socket's life: connecting, polling, accepting states, losing, retrying and stopping.
#include "services/watch/group_watch.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QElapsedTimer>
#include <QWebSocket>

#include "services/connection/service_socket.h"

namespace hushwren {

namespace {

using std::chrono::milliseconds;

// A missing key gives nothing; otherwise the value must be an integer in min..kMaxSafeInteger for
// jsonInteger to accept it.
std::optional<std::int64_t> integerMember(const Json& object, const char* key, std::int64_t min = -kMaxSafeInteger) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return jsonInteger(*it, min, kMaxSafeInteger);
}

// QTimer takes an int: negative waits become 0, huge ones INT32_MAX.
int timerMs(std::int64_t ms) { return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX)); }

}  // namespace

GroupWatch::GroupWatch(GroupWatchOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), lastPollAt_(-options_.timings.pollSpacing.count()) {
    if (!options_.clock) {
        auto stopwatch = std::make_shared<QElapsedTimer>();
        stopwatch->start();
        options_.clock = [stopwatch] { return static_cast<std::int64_t>(stopwatch->elapsed()); };
    }
    // Poll and ping timers repeat; the other four are single-shot. A reply timeout retries with
    // backoff, a lease timeout reconnects at once.
    for (QTimer* timer : {&replyTimer_, &leaseTimer_, &retryTimer_, &followUpTimer_}) timer->setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &GroupWatch::poll);
    connect(&replyTimer_, &QTimer::timeout, this, [this] { _lost(socket_); });
    connect(&leaseTimer_, &QTimer::timeout, this, [this] { _lost(socket_, true); });
    connect(&retryTimer_, &QTimer::timeout, this, &GroupWatch::start);
    connect(&followUpTimer_, &QTimer::timeout, this, &GroupWatch::poll);
    connect(&pingTimer_, &QTimer::timeout, this, &GroupWatch::_ping);
}

GroupWatch::~GroupWatch() { _releaseSocket(); }

bool GroupWatch::_current() const {
    return options_.client && !options_.client->isClosed() && (!options_.isCurrent || options_.isCurrent());
}

std::int64_t GroupWatch::_now() const { return options_.clock(); }

void GroupWatch::start() { _start(); }

// attempt is captured so that a loss or stop during the await, which both raise attempt_, makes
// the opened socket stale; self notices this object's destruction.
QCoro::Task<void> GroupWatch::_start() {
    if (stopped_ || starting_ || socket_ || !_current()) co_return;
    starting_ = true;
    retryTimer_.stop();
    const int attempt = attempt_;
    const std::int64_t t = _now();
    QPointer<GroupWatch> self(this);

    std::unique_ptr<ServiceSocket> opened;
    bool failed = false;
    try {
        QString groupId = QString::fromStdString(options_.groupId);
        auto opening = options_.client->watchSocket(std::move(groupId));
        opened = co_await opening;
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;  // the socket closes with this frame
    starting_ = false;

    // A failed open is reported with no reason and retried with backoff, unless it belongs to an
    // earlier attempt.
    if (failed) {
        if (attempt != attempt_ || stopped_) co_return;
        if (options_.onLost) {
            const auto onLost = options_.onLost;
            onLost(std::nullopt);
            if (!self) co_return;
        }
        _scheduleRetry();
        co_return;
    }
    if (stopped_ || attempt != attempt_ || !_current()) co_return;

    // From here socket_ owns the socket until _releaseSocket hands it to deleteLater.
    ServiceSocket* socket = opened.release();
    socket_ = socket;
    requestCounter_ = 0;
    acceptedRequestId_ = -1;
    // 0 is the request id the service answers unasked; poll() sends nothing while a request is
    // pending (≥ 0).
    pendingRequestId_ = 0;  // the state the service sends unasked
    pollSentAt_ = lastPollAt_ = t;
    lastStateAt_ = -1;
    // The deadline starts at the 90,000 ms maximum; states can only move it earlier, never later.
    leaseDeadline_ = t + kMaxLeaseMs;
    awaitingPong_ = false;
    pingTimer_.start(options_.timings.pingInterval);
    _waitForReply();
    pollTimer_.start(options_.timings.pollInterval);

    // Each handler captures its socket, so events from a socket already replaced fail the from !=
    // socket_ checks in _event and _lost. A binary frame is treated as loss.
    connect(socket, &ServiceSocket::textMessageReceived, this, [this, socket](const QString& text) { _event(socket, text); });
    connect(socket, &ServiceSocket::binaryMessageReceived, this, [this, socket] { _lost(socket); });
    connect(socket, &ServiceSocket::disconnected, this, [this, socket] { _lost(socket); });
    connect(socket, &ServiceSocket::errorOccurred, this, [this, socket] { _lost(socket); });
    connect(socket->webSocket(), &QWebSocket::pong, this, [this, socket] {
        if (socket == socket_) awaitingPong_ = false;
    });
    socket->start();  // delivers what arrived since the upgrade
}

void GroupWatch::_waitForReply() {
    replyTimer_.stop();
    replyTimer_.start(options_.timings.replyTimeout);
}

// A ping sent while the previous one is still unanswered ends the socket, so a silent peer lasts
// at most two ping intervals.
void GroupWatch::_ping() {
    if (!socket_) return;
    if (awaitingPong_) {
        _lost(socket_);
        return;
    }
    awaitingPong_ = true;
    socket_->webSocket()->ping();
}

void GroupWatch::poll() {
    if (stopped_ || !_current()) {
        stop();
        return;
    }
    // At most one request is outstanding per socket.
    if (!socket_ || pendingRequestId_ >= 0) return;
    const std::int64_t t = _now();
    if (t >= leaseDeadline_) {
        _lost(socket_, true);
        return;
    }
    // Example: last poll at 10,000, spacing 2,000, now 11,500 gives a wait of 500; the follow-up
    // timer calls poll again then instead of sending early.
    const std::int64_t wait = lastPollAt_ + options_.timings.pollSpacing.count() - t;
    if (wait > 0) {
        if (!followUpTimer_.isActive()) followUpTimer_.start(timerMs(wait));
        return;
    }
    requestCounter_ += 1;
    pendingRequestId_ = requestCounter_;
    pollSentAt_ = lastPollAt_ = t;
    const QString frame = QString::fromStdString(dumpJson(Json{{"type", "watch_poll"}, {"requestId", requestCounter_}}));
    if (!socket_->isOpen() || socket_->sendTextMessage(frame) <= 0) {
        _lost(socket_);
        return;
    }
    _waitForReply();
}

void GroupWatch::_event(ServiceSocket* from, const QString& text) {
    // Frames over kMaxFrameCharacters, unparsable text and non-objects end the socket.
    if (stopped_ || from != socket_ || !_current()) return;
    std::optional<Json> frame;
    if (text.size() <= kMaxFrameCharacters) frame = parseJson(text.toStdString());
    if (!frame || !frame->is_object()) {
        _lost(from);
        return;
    }
    const auto type = frame->find("type");
    const bool textType = type != frame->end() && type->is_string();
    const std::string kind = textType ? type->get<std::string>() : std::string();

    if (textType && kind == "watch_changed") {
        // Change notices are coalesced: while a follow-up is armed, further ones add nothing, and
        // the resulting poll still honours the spacing.
        if (!followUpTimer_.isActive()) followUpTimer_.start(options_.timings.changeDelay);
        return;
    }
    if (textType && kind == "watch_state") {
        _acceptState(*frame);
        // A watch_state never ends the socket, even when _acceptState ignores it.
        return;
    }
    if (textType && kind == "client_upgrade_required") {
        // Blocking participation ends the client's transport generation, which closes this socket;
        // the socket's own end must not overtake the reason below.
        from->disconnect(this);
        QPointer<GroupWatch> self(this);
        if (options_.client) {
            options_.client->demandUpgrade(UpgradeRequiredException(kUpgradeRequiredMessage, std::nullopt, false));
        }
        if (!self) return;
    }
    // Every other frame, including one without a string type, ends the socket, with the type as
    // the reason when there is one.
    _lost(from, false, textType ? std::optional<std::string>(kind) : std::nullopt);
}

void GroupWatch::_acceptState(const Json& frame) {
    const auto requestId = integerMember(frame, "requestId", 0);
    // Only the answer to the pending request counts, and only if newer than the last one accepted.
    if (!requestId || *requestId != pendingRequestId_ || *requestId <= acceptedRequestId_) return;
    const auto group = frame.find("group");
    if (group == frame.end() || !group->is_object()) return;
    const auto groupId = group->find("groupId");
    if (groupId == group->end() || !groupId->is_string() || groupId->get_ref<const std::string&>() != options_.groupId) {
        return;
    }
    const auto observedAt = integerMember(*group, "presenceObservedAt");
    const auto expiresAt = integerMember(frame, "expiresAt");
    if (!observedAt || !expiresAt) return;

    // The lease is measured from when the poll was sent, not when the answer came. Example:
    // observedAt 1,000,000 and expiresAt 1,060,000 give 60,000; a poll sent at 50,000 caps the
    // deadline at 110,000.
    const std::int64_t lease = std::clamp<std::int64_t>(*expiresAt - *observedAt, 0, kMaxLeaseMs);
    leaseDeadline_ = std::min(leaseDeadline_, pollSentAt_ + lease);
    const std::int64_t t = _now();
    if (t >= leaseDeadline_) {
        _lost(socket_, true);
        return;
    }
    acceptedRequestId_ = *requestId;
    // Clearing the pending id lets poll() send again; resetting retryCount_ restarts the backoff
    // after a good state.
    pendingRequestId_ = -1;
    lastStateAt_ = t;
    retryCount_ = 0;
    replyTimer_.stop();
    leaseTimer_.stop();
    // Fires kLeaseMarginMs before the deadline, at least 1 ms from now, for an immediate
    // reconnect.
    leaseTimer_.start(timerMs(std::max<std::int64_t>(leaseDeadline_ - t - kLeaseMarginMs, 1)));
    // The attempt travels with the state so a queued one from an ended socket is dropped.
    _deliver(Delivery{*group, pollSentAt_, attempt_});
}

void GroupWatch::_deliver(Delivery delivery) {
    deliveries_.push_back(std::move(delivery));
    // onState calls run one at a time; states arriving meanwhile wait in the queue.
    if (!delivering_) _runDeliveries();
}

QCoro::Task<void> GroupWatch::_runDeliveries() {
    QPointer<GroupWatch> self(this);
    delivering_ = true;
    while (!deliveries_.empty()) {
        Delivery delivery = std::move(deliveries_.front());
        deliveries_.pop_front();
        // Skipped entries are simply discarded; stop() also empties the queue, which ends the
        // loop.
        if (stopped_ || delivery.attempt != attempt_ || !_current() || !options_.onState) continue;
        const auto onState = options_.onState;
        bool failed = false;
        try {
            auto delivered = onState(std::move(delivery.group), delivery.pollSentAt);
            co_await delivered;
        } catch (...) {
            failed = true;
        }
        if (!self) co_return;
        // A throwing onState ends the socket only if that socket is still the current one.
        if (failed && delivery.attempt == attempt_) {
            _lost(socket_);
            if (!self) co_return;
        }
    }
    delivering_ = false;
}

void GroupWatch::_lost(const ServiceSocket* from, bool immediate, std::optional<std::string> reason) {
    // Only the current socket can be lost, so the several signals one failure raises cause a
    // single loss.
    if (stopped_ || from == nullptr || from != socket_) return;
    attempt_ += 1;
    lastStateAt_ = -1;
    pendingRequestId_ = -1;
    for (QTimer* timer : {&pollTimer_, &replyTimer_, &leaseTimer_, &followUpTimer_, &pingTimer_}) timer->stop();
    _releaseSocket();
    QPointer<GroupWatch> self(this);
    if (options_.onLost) {
        const auto onLost = options_.onLost;
        onLost(std::move(reason));
        if (!self) return;
    }
    _scheduleRetry(immediate);
}

void GroupWatch::_scheduleRetry(bool immediate) {
    if (stopped_ || !_current()) return;
    retryTimer_.stop();
    milliseconds delay(1);
    if (!immediate) {
        // Backoff doubles from retryBase up to 256 times it, then retryCap bounds it. Example:
        // base 500 gives 500, 1,000, 2,000 … Immediate losses wait 1 ms and do not count.
        const std::int64_t doubled = options_.timings.retryBase.count() << std::min(retryCount_, 8);
        delay = milliseconds(std::min<std::int64_t>(doubled, options_.timings.retryCap.count()));
        retryCount_ += 1;
    }
    // The client's quota wait can lengthen either kind of delay.
    if (options_.client) delay = std::max(delay, options_.client->quotaRetryAfter());
    retryTimer_.start(delay);
}

std::optional<std::chrono::milliseconds> GroupWatch::retryDelay() const {
    if (!retryTimer_.isActive()) return std::nullopt;
    // The armed interval, not the time left.
    return retryTimer_.intervalAsDuration();
}

void GroupWatch::stop() {
    if (stopped_) return;
    // Permanent: stopped_ blocks every later start, poll and loss.
    stopped_ = true;
    attempt_ += 1;
    for (QTimer* timer : {&pollTimer_, &replyTimer_, &leaseTimer_, &retryTimer_, &followUpTimer_, &pingTimer_}) {
        timer->stop();
    }
    _releaseSocket();
    lastStateAt_ = -1;
    deliveries_.clear();
}

void GroupWatch::_releaseSocket() {
    ServiceSocket* socket = std::exchange(socket_, nullptr);
    if (socket == nullptr) return;
    // Both the socket's and its QWebSocket's connections are cut before close(), so the close
    // cannot call back into _lost or the pong handler.
    socket->disconnect(this);
    socket->webSocket()->disconnect(this);
    socket->close();
    // Not deleted here: the socket may be in the middle of delivering the frame that ended it.
    socket->deleteLater();
}

bool GroupWatch::healthy() const {
    // Healthy needs an open socket that has had at least one state accepted, no older than
    // kHealthyStateAgeMs, and an unexpired lease.
    if (stopped_ || !_current() || socket_ == nullptr || !socket_->isOpen() || lastStateAt_ < 0) return false;
    const std::int64_t t = _now();
    return t - lastStateAt_ <= kHealthyStateAgeMs && t < leaseDeadline_;
}

}  // namespace hushwren
