// ApiClient: the one way the client talks to the chat service. It signs every request with the
// device key, reads JSON answers within a size limit, opens the signed watch and signaling
// sockets, fetches the unsigned client policy and health probe, and caches the ICE configuration.
// Every failure reaches the caller as one of the four service errors or as the network failure
// itself (NetworkTimeoutException, NetworkSocketException, HttpException).
//
// Owned by the chat controller: one client per service connection, closed when replaced.
// Guarantees:
// - Transport generations: every operation remembers the generation at its start and fails with
//   TransportChangedException as soon as resetTransport() or close() moves it, in the same turn,
//   so no answer from an abandoned connection is ever delivered. Sockets of an ended generation
//   are closed.
// - Participation block: while a block is stored, every signed request, socket and ICE lookup
//   raises it without touching the network (fetchClientPolicy still works).
// - Quota backoff: after the service reports its write quota used up, no signed request or socket
//   is attempted until the backoff ends; the backoff is the shorter of the wall-clock and the
//   monotonic time left, so moving the system clock cannot stretch it.
// - Every wait is bounded (20 s per request or socket, 15 s for the policy, 5 or 20 s for the
//   health probe) and every answer size-limited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/crypto_service.h"
#include "core/identity.h"
#include "core/json.h"
#include "services/connection/http_client.h"
#include "services/connection/race.h"
#include "services/connection/service_errors.h"
#include "services/connection/service_socket.h"
#include "services/connection/service_transport.h"
#include "services/connection/system_proxy.h"
#include "services/connection/transport_selection.h"

namespace hushwren {

// The bounds of ApiClient's waits (shortened only by tests).
struct ApiTimeouts {
    std::chrono::milliseconds request{20000};      // send plus reading the whole answer
    std::chrono::milliseconds socket{20000};       // WebSocket connect
    std::chrono::milliseconds policy{15000};       // client policy fetch
    std::chrono::milliseconds firstHealth{20000};  // health probe while no transport exists yet
    std::chrono::milliseconds health{5000};        // health probe otherwise
};

struct ApiClientOptions {
    QString server;  // normalised service address
    Identity identity;
    CryptoService crypto;
    QString registrationCode;              // sent as X-Registration-Code when not empty
    std::shared_ptr<HttpClient> client;    // injected: no transport selection, requests go to `server`
    std::function<std::optional<std::int64_t>()> elapsedMilliseconds;  // monotonic; default: own stopwatch
    std::function<std::int64_t()> wallClock;                           // ms since the epoch; default: now
    ProxyResolver proxyResolver;           // default SystemProxy::forUrl
    TransportSelector transportSelector;   // default selectServiceTransport
    ApiTimeouts timeouts;
};

class ApiClient : public QObject {
    Q_OBJECT

public:
    explicit ApiClient(ApiClientOptions options, QObject* parent = nullptr);
    ~ApiClient() override;

    // Signed request: method "GET", "POST", "PUT" or "DELETE"; `path` starts with "/" and may carry
    // a query (signed exactly as sent). Returns the answer's JSON object.
    QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body = std::nullopt);
    // Headers for a request with that body text ("" for none), in sending order.
    [[nodiscard]] HttpHeaders signedHeaders(const QString& method, const QString& path,
                                            const std::string& bodyText) const;

    // The signaling socket /v1/groups/{groupId}/socket and the watch socket /v1/groups/{groupId}/watch,
    // open; connect to the socket's signals, then call its start().
    QCoro::Task<std::unique_ptr<ServiceSocket>> socket(QString groupId);
    QCoro::Task<std::unique_ptr<ServiceSocket>> watchSocket(QString groupId);

    QCoro::Task<Json> iceConfiguration();
    // The raw signed policy map, unverified.
    QCoro::Task<Json> fetchClientPolicy();
    QCoro::Task<void> checkHealth();

    void checkParticipation();
    void blockParticipation(const UpgradeRequiredException& block);
    // The service demanded an update outside a request (the signaling socket's
    // "client_upgrade_required"): blocks participation and tells the upgrade handler, as a 426 does.
    void demandUpgrade(const UpgradeRequiredException& demand);
    void acceptVerifiedPolicy();
    [[nodiscard]] const std::optional<UpgradeRequiredException>& participationBlock() const { return participationBlock_; }
    // Raises when the controller's policy state forbids participation.
    void setParticipationHook(std::function<void()> hook) { participationHook_ = std::move(hook); }
    // Receives every 426 upgrade demand of the service.
    void setOnUpgradeRequired(std::function<void(const UpgradeRequiredException&)> handler) {
        onUpgradeRequired_ = std::move(handler);
    }

    [[nodiscard]] std::chrono::milliseconds quotaRetryAfter();
    // For the user's retry: false while a cooldown from an earlier manual retry runs; otherwise ends
    // a running quota backoff (starting a 30-second cooldown) and returns true.
    bool prepareManualQuotaRetry();

    void resetTransport();
    void close();

    [[nodiscard]] const QString& server() const { return options_.server; }
    [[nodiscard]] const Identity& identity() const { return options_.identity; }
    [[nodiscard]] const CryptoService& crypto() const { return options_.crypto; }
    [[nodiscard]] const QString& registrationCode() const { return options_.registrationCode; }
    [[nodiscard]] int generation() const { return generation_; }
    [[nodiscard]] bool isClosed() const { return closed_; }

    static constexpr qint64 kMaxAnswerBytes = 2 * 1024 * 1024;
    static constexpr qint64 kMaxPolicyBytes = 32 * 1024;

Q_SIGNALS:
    // Fired synchronously on every generation change.
    void generationChanges();

private:
    using TransportPtr = std::shared_ptr<ServiceTransport>;
    struct TransportSelection;
    struct IcePending;

    // Settles `race` with TransportChangedException at once when generation g has ended, else when
    // the generation ends (all of the generation's operations fail before any of them resumes).
    template <typename T>
    void _duringGeneration(int g, const std::shared_ptr<Race<T>>& race);
    void _addGenerationRace(const std::shared_ptr<RaceBase>& race);
    void _ensureCurrent(int g) const;
    void _checkQuota();
    QCoro::Task<TransportPtr> _getTransport(int g);
    QCoro::Task<void> _runSelection(std::shared_ptr<TransportSelection> selection);
    void _discard(const TransportPtr& transport);
    // Where generation g's HTTP requests go: the injected client, or the generation's transport.
    struct Route {
        TransportPtr transport;  // none with an injected client
        std::shared_ptr<HttpClient> http;
        QString base;
    };
    QCoro::Task<Route> _route(int g);
    // Sends `exchange` (moved from) on `route` within `timeout` while generation g lasts; a failure
    // discards the route's transport.
    QCoro::Task<HttpAnswer> _exchange(int g, const Route& route, HttpRequest& exchange,
                                      std::chrono::milliseconds timeout);
    QCoro::Task<std::unique_ptr<ServiceSocket>> _openSocket(QString path);
    QCoro::Task<void> _runIce(std::shared_ptr<IcePending> pending, int g);
    QCoro::Task<Done> _probe(int g, std::chrono::milliseconds timeout,
                                       std::shared_ptr<TransportPtr> used);
    Json _decode(const HttpAnswer& answer);
    [[noreturn]] void _upgrade(const UpgradeRequiredException& error);
    // The generation's end, shared by resetTransport and close: `closing` also ends the client.
    void _endGeneration(bool closing);

    [[nodiscard]] std::int64_t _elapsedNow() const;
    [[nodiscard]] std::int64_t _wallNow() const;
    [[nodiscard]] std::int64_t _remainingUntil(std::int64_t elapsedDeadline, std::int64_t wallDeadline) const;

    ApiClientOptions options_;
    QElapsedTimer stopwatch_;
    int generation_ = 0;
    bool closed_ = false;
    TransportPtr transport_;
    std::shared_ptr<TransportSelection> transportFuture_;
    std::function<void()> participationHook_;
    std::function<void(const UpgradeRequiredException&)> onUpgradeRequired_;
    std::optional<UpgradeRequiredException> participationBlock_;
    std::int64_t quotaDeadlineElapsedMs_ = 0;
    std::optional<std::int64_t> quotaDeadlineWall_;
    std::int64_t manualRetryDeadlineElapsedMs_ = 0;
    std::optional<std::int64_t> manualRetryDeadlineWall_;
    std::optional<Json> iceCache_;
    std::int64_t iceCacheValidUntil_ = 0;
    std::shared_ptr<IcePending> icePending_;
    std::vector<std::pair<int, QPointer<ServiceSocket>>> sockets_;  // open sockets by generation
    std::vector<std::weak_ptr<RaceBase>> generationRaces_;         // operations of this generation
};

template <typename T>
void ApiClient::_duringGeneration(int g, const std::shared_ptr<Race<T>>& race) {
    if (closed_ || generation_ != g) {
        race->fail(TransportChangedException(), Resume::Inline);
        return;
    }
    _addGenerationRace(race);
}

}  // namespace hushwren
