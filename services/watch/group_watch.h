// GroupWatch: the watch socket of one chat space. It asks the service for the space's compact
// state (right after connecting and then on every poll), answers the service's change signal with
// a poll 250 ms later, hands every accepted state to the chat controller (onState) and tells it
// whenever the socket is lost or cannot be opened (onLost), then reconnects after a capped
// backoff that the service's quota backoff stretches.
//
// Created by the chat controller, one per joined chat space, with the ApiClient current at that
// time; the controller's isCurrent predicate says whether the watch may still act. Everything
// runs on the UI thread. Guarantees:
// - Attempts: every loss and stop moves the attempt; events of an older socket or attempt are
//   ignored, so a socket that was given up can never deliver a state or a loss.
// - States of this watch reach onState one at a time and in order; a state is only accepted when
//   it answers the pending request of the watched group, and the socket's lease only ever gets
//   shorter within one socket.
// - Every wait is bounded: a state must answer within 10 seconds of the connect or a poll, a pong
//   within the 15-second ping interval, and the socket is renewed before its lease ends. Frames
//   are at most 32,768 characters.
// - After stop() nothing is sent, delivered or retried. The controller may stop and delete a
//   watch from inside its callbacks; delete it with deleteLater() or plain delete, either is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "services/connection/api_client.h"

namespace hushwren {

class ServiceSocket;

// The durations of a watch; the defaults are the real ones (tests may shorten them).
struct GroupWatchTimings {
    std::chrono::milliseconds pollInterval{15000};  // periodic poll
    std::chrono::milliseconds replyTimeout{10000};  // a state must answer a connect or poll in this time
    std::chrono::milliseconds pollSpacing{3000};    // least time between two polls
    std::chrono::milliseconds changeDelay{250};     // poll this long after a change signal
    std::chrono::milliseconds pingInterval{15000};  // WebSocket ping; a missing pong loses the socket
    std::chrono::milliseconds retryBase{2000};      // first retry delay, doubled per failure
    std::chrono::milliseconds retryCap{300000};     // longest retry delay (before the quota backoff)
};

struct GroupWatchOptions {
    QPointer<ApiClient> client;  // the client current when the watch was made
    std::string groupId;
    // The watch does nothing while this returns false (none: always current).
    std::function<bool()> isCurrent;
    // Monotonic milliseconds: GroupPresence::clock() (none: a stopwatch of the watch's own).
    std::function<std::int64_t()> clock;
    // An accepted state: the "group" summary and the clock time at which its request was sent. A
    // failure loses the socket.
    std::function<QCoro::Task<void>(Json group, std::int64_t pollSentAt)> onState;
    // The socket was lost or could not be opened; the reason is the type of a closing message
    // ("watch_removed", "group_left", "client_upgrade_required", ...) when there was one.
    std::function<void(std::optional<std::string> reason)> onLost;
    GroupWatchTimings timings;
};

class GroupWatch : public QObject {
    Q_OBJECT

public:
    explicit GroupWatch(GroupWatchOptions options, QObject* parent = nullptr);
    ~GroupWatch() override;

    // Opens the socket unless stopped, not current, already open or opening (runs in the
    // background; its outcome arrives through the callbacks).
    void start();
    // Stops for good: closes the socket, cancels every timer; nothing is retried.
    void stop();
    // Asks for the current state, at most once per pending request and 3 seconds after the last.
    void poll();
    // A socket is open, a state was accepted on it less than 25 seconds ago and its lease lasts.
    [[nodiscard]] bool healthy() const;

    [[nodiscard]] const std::string& groupId() const { return options_.groupId; }
    [[nodiscard]] bool stopped() const { return stopped_; }
    // The delay of the reconnect that is waiting, if one is (for diagnostics).
    [[nodiscard]] std::optional<std::chrono::milliseconds> retryDelay() const;

    static constexpr qsizetype kMaxFrameCharacters = 32768;
    static constexpr std::int64_t kMaxLeaseMs = 900'000;     // a new socket's lease, and the longest
    static constexpr std::int64_t kLeaseMarginMs = 5'000;    // renew this long before the lease ends
    static constexpr std::int64_t kHealthyStateAgeMs = 25'000;

private:
    struct Delivery {
        Json group;
        std::int64_t pollSentAt;
        int attempt;
    };

    QCoro::Task<void> _start();
    void _event(ServiceSocket* from, const QString& text);
    void _acceptState(const Json& frame);
    // Ignored unless `from` is the current socket.
    void _lost(const ServiceSocket* from, bool immediate = false, std::optional<std::string> reason = std::nullopt);
    void _scheduleRetry(bool immediate = false);
    void _waitForReply();
    void _ping();
    void _deliver(Delivery delivery);
    QCoro::Task<void> _runDeliveries();
    void _releaseSocket();
    [[nodiscard]] bool _current() const;
    [[nodiscard]] std::int64_t _now() const;

    GroupWatchOptions options_;
    ServiceSocket* socket_ = nullptr;
    int attempt_ = 0;
    std::int64_t requestCounter_ = 0;
    std::int64_t acceptedRequestId_ = -1;
    std::int64_t pendingRequestId_ = -1;
    std::int64_t pollSentAt_ = 0;
    std::int64_t lastPollAt_ = -3000;
    std::int64_t lastStateAt_ = -1;
    int retryCount_ = 0;
    std::int64_t leaseDeadline_ = 0;
    bool stopped_ = false;
    bool starting_ = false;
    bool awaitingPong_ = false;
    std::deque<Delivery> deliveries_;
    bool delivering_ = false;
    QTimer pollTimer_;
    QTimer replyTimer_;
    QTimer leaseTimer_;
    QTimer retryTimer_;
    QTimer followUpTimer_;
    QTimer pingTimer_;
};

}  // namespace hushwren
