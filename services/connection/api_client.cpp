// ApiClient's state: construction, signing, transport generations and selection, the
// participation block and the quota backoff. Requests, sockets and the unsigned fetches are in
// api_client_requests.cpp.
#include "services/connection/api_client.h"

#include <algorithm>

#include <QDateTime>

#include "core/bytes.h"
#include "core/client_policy.h"
#include "core/random.h"

namespace hushwren {

// Lets every caller of _getTransport in one generation share a single selection. generation lets
// _runSelection tell whether its result still belongs to the current generation.
struct ApiClient::TransportSelection {
    explicit TransportSelection(int g) : generation(g) {}
    int generation;
    SharedResult<TransportPtr> result;
};

namespace {

// Caps the monotonic part of a deadline at one day in _remainingUntil.
constexpr std::int64_t kMaxMonotonicMs = 86'400'000;
// Once a manual quota retry has been allowed, further manual retries are refused for this long.
constexpr std::int64_t kManualRetryCooldownMs = 30'000;

}  // namespace

// Fills in options left empty: the system proxy lookup and selectServiceTransport. The stopwatch
// starts here, so the fallback in _elapsedNow counts from construction.
ApiClient::ApiClient(ApiClientOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    stopwatch_.start();
    if (!options_.proxyResolver) options_.proxyResolver = &SystemProxy::forUrl;
    if (!options_.transportSelector) {
        options_.transportSelector = [](QString server, ProxyResolver resolver) {
            return selectServiceTransport(std::move(server), std::move(resolver));
        };
    }
}

// close() ends the current generation, which settles pending operations with
// TransportChangedException and closes the transport and sockets.
ApiClient::~ApiClient() { close(); }

// The signature covers method, path, a millisecond timestamp, a fresh UUID nonce, the body hash,
// and the client build, protocol version and privacy epoch, joined by newlines in that order. The
// same values go out as headers next to the signature and public key.
HttpHeaders ApiClient::signedHeaders(const QString& method, const QString& path, const std::string& bodyText) const {
    const std::string timestamp = std::to_string(QDateTime::currentMSecsSinceEpoch());
    const std::string nonce = uuidV4();
    const std::string bodyHash = options_.crypto.hash(asBytes(bodyText));
    const std::string build = std::to_string(kClientBuild);
    const std::string protocol = std::to_string(kProtocolVersion);
    const std::string epoch = std::to_string(kPrivacyEpoch);
    const std::string signingText = "vellamor-request-v2\n" + method.toStdString() + "\n" + path.toStdString() + "\n" +
                                    timestamp + "\n" + nonce + "\n" + bodyHash + "\n" + build + "\n" + protocol +
                                    "\n" + epoch;
    const std::string signature = options_.crypto.sign(options_.identity, signingText);

    HttpHeaders headers = {
        {"Content-Type", "application/json"},
        {"X-Device-Key", QByteArray::fromStdString(options_.identity.publicKey)},
        {"X-Timestamp", QByteArray::fromStdString(timestamp)},
        {"X-Nonce", QByteArray::fromStdString(nonce)},
        {"X-Client-Build", QByteArray::fromStdString(build)},
        {"X-Protocol-Version", QByteArray::fromStdString(protocol)},
        {"X-Privacy-Epoch", QByteArray::fromStdString(epoch)},
        {"X-Signature", QByteArray::fromStdString(signature)},
    };
    // The registration-code header is sent only when a code is configured.
    if (!options_.registrationCode.isEmpty()) headers.emplace_back("X-Registration-Code", options_.registrationCode.toUtf8());
    return headers;
}

// --- generations and transports

void ApiClient::_ensureCurrent(int g) const {
    // Callers pass the generation they started in, and the call throws once the client has closed
    // or has moved to a newer generation.
    if (closed_ || generation_ != g) throw TransportChangedException();
}

// Does nothing after close. Otherwise it starts a new generation, closing the transport and
// sockets but leaving the client open.
void ApiClient::resetTransport() {
    if (closed_) return;
    _endGeneration(false);
}

void ApiClient::close() {
    if (closed_) return;
    _endGeneration(true);
}

void ApiClient::_endGeneration(bool closing) {
    // All state of the ended generation is dropped and every operation of it is settled with
    // TransportChangedException before any of them is woken; the old transport and sockets are
    // closed before the woken operations run, all within this call.
    ++generation_;
    // Only closing drops the ICE cache and closes the injected client; a plain reset keeps the
    // cache.
    if (closing) closed_ = true;
    icePending_.reset();
    if (closing) iceCache_.reset();
    const TransportPtr oldTransport = std::exchange(transport_, nullptr);
    transportFuture_.reset();
    const auto sockets = std::exchange(sockets_, {});
    const auto injected = closing ? options_.client : nullptr;

    std::vector<std::coroutine_handle<>> waiters;
    // Races that have already ended are skipped. rejectQuietly hands back the waiter instead of
    // resuming it, so nothing runs until the old state is gone.
    for (const auto& weak : std::exchange(generationRaces_, {})) {
        if (const auto race = weak.lock()) {
            if (const auto waiter = race->rejectQuietly(std::make_exception_ptr(TransportChangedException()))) {
                waiters.push_back(waiter);
            }
        }
    }

    QPointer<ApiClient> self(this);
    Q_EMIT generationChanges();
    // self shows whether a slot destroyed this client during the emit. On close, every connection
    // of the signal is removed.
    if (self && closing) disconnect(this, &ApiClient::generationChanges, nullptr, nullptr);

    if (injected) injected->close();
    if (oldTransport) oldTransport->close();
    for (const auto& [generation, socket] : sockets) {
        if (socket) socket->close();
    }
    // Last: the woken operations may run any code of their callers, even destroy this client.
    for (const auto waiter : waiters) waiter.resume();
}

// Expired entries are pruned on each add, so the list holds only races that are still alive.
void ApiClient::_addGenerationRace(const std::shared_ptr<RaceBase>& race) {
    std::erase_if(generationRaces_, [](const auto& weak) { return weak.expired(); });
    generationRaces_.push_back(race);
}

// Returns the current transport if there is one. Otherwise it joins the selection already running
// for this generation, or starts a new one, and waits on a race registered through
// _duringGeneration.
QCoro::Task<ApiClient::TransportPtr> ApiClient::_getTransport(int g) {
    QPointer<ApiClient> self(this);
    _ensureCurrent(g);
    // Copies: QCoro's co_return moves from an lvalue, which would empty the member.
    if (transport_) co_return TransportPtr(transport_);
    std::shared_ptr<TransportSelection> selection = transportFuture_;
    if (!selection) {
        selection = transportFuture_ = std::make_shared<TransportSelection>(g);
        _runSelection(selection);  // may already have ended (and been forgotten) when it returns
    }
    auto race = Race<TransportPtr>::create();
    _duringGeneration(g, race);
    selection->result.addWaiter(race);
    TransportPtr transport = co_await *race;
    // The client may have been destroyed while this call waited, so self is checked before any
    // member is touched.
    if (!self) throw TransportChangedException();
    _ensureCurrent(g);
    co_return transport;
}

// A selection failure reaches the waiters only while its generation is current; otherwise they
// receive TransportChangedException. A transport that arrives after its generation has ended is
// closed instead of kept.
QCoro::Task<void> ApiClient::_runSelection(std::shared_ptr<TransportSelection> selection) {
    QPointer<ApiClient> self(this);
    TransportPtr transport;
    std::exception_ptr failure;
    try {
        transport = co_await options_.transportSelector(options_.server, options_.proxyResolver);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = self && !closed_ && generation_ == selection->generation;
    if (failure) {
        // Forgets the failed selection, so the next _getTransport starts a fresh one instead of
        // joining this one.
        if (current && transportFuture_ == selection) transportFuture_.reset();
        selection->result.reject(current ? failure : std::make_exception_ptr(TransportChangedException()));
        co_return;
    }
    if (!current) {
        if (transport) transport->close();
        selection->result.reject(std::make_exception_ptr(TransportChangedException()));
        co_return;
    }
    transport_ = transport;
    selection->result.resolve(transport);
}

// Closes the given transport. transport_ and transportFuture_ are cleared only if it is the
// current transport, so the next request selects again.
void ApiClient::_discard(const TransportPtr& transport) {
    if (!transport) return;
    transport->close();
    if (transport == transport_) {
        transport_.reset();
        transportFuture_.reset();
    }
}

// --- participation

void ApiClient::checkParticipation() {
    // A stored block is thrown again on every check until acceptVerifiedPolicy clears it.
    if (participationBlock_) throw *participationBlock_;
    if (participationHook_) {
        // The hook is copied before the call, so it stays alive even if it replaces
        // participationHook_.
        const auto hook = participationHook_;
        hook();
    }
}

void ApiClient::blockParticipation(const UpgradeRequiredException& block) {
    // Only the first block resets the transport; a later block just replaces the stored exception.
    const bool hadBlock = participationBlock_.has_value();
    participationBlock_.emplace(block);
    if (!hadBlock) resetTransport();
}

void ApiClient::acceptVerifiedPolicy() { participationBlock_.reset(); }

void ApiClient::demandUpgrade(const UpgradeRequiredException& demand) {
    // blockParticipation may reset the transport, and slots woken by that may destroy this client,
    // so self is checked before the handler runs.
    QPointer<ApiClient> self(this);
    blockParticipation(demand);
    if (self && onUpgradeRequired_) {
        const auto handler = onUpgradeRequired_;
        handler(demand);
    }
}

// Records the demand, blocking participation and notifying the handler, and then throws it to the
// caller.
void ApiClient::_upgrade(const UpgradeRequiredException& error) {
    demandUpgrade(error);
    throw error;
}

// --- quota backoff

std::int64_t ApiClient::_elapsedNow() const {
    // An injected elapsed clock is used when it returns a value; an empty result falls back to the
    // stopwatch.
    if (options_.elapsedMilliseconds) {
        if (const auto elapsed = options_.elapsedMilliseconds()) return *elapsed;
    }
    return stopwatch_.elapsed();
}

std::int64_t ApiClient::_wallNow() const {
    return options_.wallClock ? options_.wallClock() : QDateTime::currentMSecsSinceEpoch();
}

// Returns the smaller of the two remainders. The monotonic one is clamped to 0 through one day,
// and the wall one to 0 through that value. For example, deadlines 5000 ms (monotonic) and 8000 ms
// (wall) away give 5000, and a wall clock already past its deadline gives 0.
std::int64_t ApiClient::_remainingUntil(std::int64_t elapsedDeadline, std::int64_t wallDeadline) const {
    const std::int64_t monotonic = std::clamp<std::int64_t>(elapsedDeadline - _elapsedNow(), 0, kMaxMonotonicMs);
    return std::clamp<std::int64_t>(wallDeadline - _wallNow(), 0, monotonic);
}

// Returns zero when no deadline is set. Once the remainder reaches zero, both deadlines are
// cleared.
std::chrono::milliseconds ApiClient::quotaRetryAfter() {
    if (!quotaDeadlineWall_) return std::chrono::milliseconds(0);
    const std::int64_t remaining = _remainingUntil(quotaDeadlineElapsedMs_, *quotaDeadlineWall_);
    if (remaining == 0) {
        quotaDeadlineElapsedMs_ = 0;
        quotaDeadlineWall_.reset();
    }
    return std::chrono::milliseconds(remaining);
}

// Throws while a quota backoff still has time left.
void ApiClient::_checkQuota() {
    if (quotaRetryAfter().count() > 0) throw StorageQuotaException();
}

// Returns false while the cooldown runs. Otherwise it clears the cooldown, and if a backoff is
// running it clears that and starts a 30 s cooldown, so a manual retry can cut a backoff short at
// most once per 30 seconds.
bool ApiClient::prepareManualQuotaRetry() {
    if (manualRetryDeadlineWall_ && _remainingUntil(manualRetryDeadlineElapsedMs_, *manualRetryDeadlineWall_) > 0) {
        return false;
    }
    manualRetryDeadlineElapsedMs_ = 0;
    manualRetryDeadlineWall_.reset();
    if (quotaRetryAfter().count() > 0) {
        quotaDeadlineElapsedMs_ = 0;
        quotaDeadlineWall_.reset();
        manualRetryDeadlineElapsedMs_ = _elapsedNow() + kManualRetryCooldownMs;
        manualRetryDeadlineWall_ = _wallNow() + kManualRetryCooldownMs;
    }
    return true;
}

}  // namespace hushwren
