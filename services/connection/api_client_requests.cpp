// ApiClient's exchanges with the service: signed requests and their answers, the signed sockets,
// the health probe, the client policy and the ICE configuration.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <QUrl>

#include "core/errors.h"
#include "services/connection/api_client.h"
#include "services/connection/network_errors.h"

namespace hushwren {

// Holds one shared result for the ICE fetch. Every iceConfiguration caller that arrives while a
// fetch runs waits on it, so a single POST /v1/ice answers all of them.
struct ApiClient::IcePending {
    SharedResult<Json> result;
};

namespace {

// Used when neither the error's retryAfterSeconds nor a retry-after header gives an integer. Given
// and default values alike are clamped to 1..900 seconds by quotaBackoffSeconds.
constexpr int kDefaultQuotaBackoffSeconds = 60;
constexpr std::int64_t kMinQuotaBackoffSeconds = 1;
constexpr std::int64_t kMaxQuotaBackoffSeconds = 900;
// Lifetime assumed when an ICE answer has no numeric expiresAt.
constexpr std::int64_t kIceDefaultLifeMs = 600'000;
// The ICE cache goes stale this long before the expiry. With the default life, a fetched
// configuration is reused for 300,000 ms.
constexpr std::int64_t kIceRenewBeforeMs = 300'000;

// Passed to timeoutAfter, so each expired race fails with its own NetworkTimeoutException.
std::exception_ptr timeoutError() { return std::make_exception_ptr(NetworkTimeoutException()); }

// Borrows the body's bytes, so it is valid only while that QByteArray lives unchanged.
std::string_view bodyView(const QByteArray& body) {
    return std::string_view(body.constData(), static_cast<std::size_t>(body.size()));
}

// A JSON member as text: a string as it is, other values in their JSON form; none when absent or null.
std::optional<std::string> memberText(const Json* object, const char* key) {
    // A null object (no "error" member in the answer) yields none for every key, so callers pass
    // the error pointer unchecked.
    if (object == nullptr) return std::nullopt;
    const auto it = object->find(key);
    if (it == object->end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return dumpJson(*it);
}

// The "retry-after" header as an integer number of seconds.
std::optional<std::int64_t> retryAfterHeader(const HttpAnswer& answer) {
    const auto header = answer.header("retry-after");
    if (!header) return std::nullopt;
    bool ok = false;
    // Examples: "30" gives 30. "1.5" and "soon" give none, so the default of 60 applies.
    const qlonglong value = header->trimmed().toLongLong(&ok);
    if (ok) return value;
    // digits beyond 64 bits: still an integer, larger than any backoff
    const QByteArray text = header->trimmed();
    const bool digits = !text.isEmpty() && std::all_of(text.begin() + (text.startsWith('-') || text.startsWith('+') ? 1 : 0),
                                                       text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The size check rejects a lone "-" or "+", which passes the digit test over an empty range.
    // Twenty 9s overflow toLongLong and become the int64 maximum, later clamped to 900.
    if (!digits || text.size() < 2) return std::nullopt;
    return text.startsWith('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t quotaBackoffSeconds(const Json* error, const HttpAnswer& answer) {
    std::optional<std::int64_t> seconds;
    if (error != nullptr) {
        const auto it = error->find("retryAfterSeconds");
        // The body's value wins over the header. Unsigned values above 900 become 900 before
        // get<int64_t>, which could not hold them. Zero and negatives pass through and clamp to 1.
        if (it != error->end() && isJsonInteger(*it)) {
            seconds = it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(kMaxQuotaBackoffSeconds)
                          ? kMaxQuotaBackoffSeconds
                          : it->get<std::int64_t>();
        }
    }
    if (!seconds) seconds = retryAfterHeader(answer);
    return std::clamp<std::int64_t>(seconds.value_or(kDefaultQuotaBackoffSeconds), kMinQuotaBackoffSeconds,
                                    kMaxQuotaBackoffSeconds);
}

// "expiresAt" of an ICE answer in ms since the epoch, when it is a number.
std::optional<std::int64_t> iceExpiry(const Json& answer) {
    const auto it = answer.find("expiresAt");
    if (it == answer.end() || !it->is_number()) return std::nullopt;
    // Signed integers are returned as they are. Unsigned and floating values go through double,
    // are truncated and clamped to ±9.2e18 so the cast stays in range.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    const double value = it->get<double>();
    constexpr double kLimit = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), -kLimit, kLimit));
}

QString groupPath(const QString& groupId, const char* leaf) {
    // The group id is percent-encoded, so "a/b" stays one segment: "/v1/groups/a%2Fb/socket".
    return QStringLiteral("/v1/groups/") + QString::fromLatin1(QUrl::toPercentEncoding(groupId)) + QLatin1Char('/') +
           QLatin1String(leaf);
}

// The address of base + path, which must be exactly the text that is signed.
QUrl requestUrl(const QString& base, const QString& path) {
    if (!path.startsWith(QLatin1Char('/'))) throw std::invalid_argument("a request path starts with \"/\"");
    const QString text = base + path;
    QUrl url(text, QUrl::StrictMode);
    // The signature covers the path text. A path that QUrl would re-encode (a space becomes %20)
    // is refused rather than sent with other bytes than were signed.
    if (!url.isValid() || url.toString(QUrl::FullyEncoded) != text) {
        throw std::invalid_argument("a request path must be sent exactly as it is signed");
    }
    return url;
}

}  // namespace

// --- signed requests

QCoro::Task<Json> ApiClient::request(QString method, QString path, std::optional<Json> body) {
    // Lets each resumption detect that the client was destroyed while suspended, before any member
    // is touched.
    QPointer<ApiClient> self(this);
    checkParticipation();
    _checkQuota();
    // The generation is captured before the first wait, so a reset during routing fails this
    // request.
    const int g = generation_;
    if (closed_) throw TransportChangedException();
    // The body is serialised once, so the signed text and the sent bytes are identical.
    const std::string bodyText = body ? dumpJson(*body) : std::string();

    const Route route = co_await _route(g);
    // After the route wait, the request stops if the client was destroyed, the generation moved or
    // a block was stored meanwhile.
    if (!self) throw TransportChangedException();
    _ensureCurrent(g);
    checkParticipation();

    HttpRequest exchange;
    exchange.method = method.toUtf8();
    exchange.url = requestUrl(route.base, path);
    exchange.headers = signedHeaders(method, path, bodyText);
    // Repeated right before the send, so a reset or block stored by then still stops it.
    _ensureCurrent(g);
    checkParticipation();
    exchange.body = QByteArray::fromStdString(bodyText);
    exchange.maxBytes = kMaxAnswerBytes;
    // Called when the answer exceeds kMaxAnswerBytes (2 MiB); the status is ignored.
    exchange.overLimit = [](int) { return std::make_exception_ptr(ApiException("服务响应超过大小限制")); };
    const HttpAnswer answer = co_await _exchange(g, route, exchange, options_.timeouts.request);
    co_return _decode(answer);
}

QCoro::Task<ApiClient::Route> ApiClient::_route(int g) {
    // With an injected client, requests go straight to options_.server. route.transport stays
    // null, so a failure discards nothing.
    Route route{nullptr, options_.client, options_.server};
    if (!route.http) {
        // Nothing of this client is touched after the wait (_getTransport checks it is alive).
        route.transport = co_await _getTransport(g);
        // Otherwise the generation's transport supplies both the HTTP client and the base address.
        route.http = route.transport->client();
        route.base = route.transport->baseUrl();
    }
    co_return route;
}

QCoro::Task<HttpAnswer> ApiClient::_exchange(int g, const Route& route, HttpRequest& exchange,
                                             std::chrono::milliseconds timeout) {
    QPointer<ApiClient> self(this);
    auto race = Race<HttpAnswer>::create();
    // The race is time-bounded and tied to the generation before sending. A reset or close then
    // settles it with TransportChangedException even if the send never answers.
    race->timeoutAfter(timeout, timeoutError);
    _duringGeneration(g, race);
    route.http->send(race, std::move(exchange));
    std::optional<HttpAnswer> answer;
    std::exception_ptr failure;
    // The failure is held back so the destroyed and generation checks run before it propagates.
    try {
        answer = co_await *race;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) throw TransportChangedException();
    if (failure) {
        _ensureCurrent(g);  // an ended generation's transport is closed with it
        // A failure within the current generation drops its transport, so the next operation gets
        // another one.
        _discard(route.transport);
        std::rethrow_exception(failure);
    }
    // An answer that settled just before a reset is still withheld.
    _ensureCurrent(g);
    co_return std::move(*answer);
}

Json ApiClient::_decode(const HttpAnswer& answer) {
    const int status = answer.status;
    // Parsing comes first: a non-JSON answer of any status becomes ApiException "request_failed"
    // carrying that status.
    auto decoded = parseJson(bodyView(answer.body));
    if (!decoded) {
        throw ApiException("服务返回了无法识别的响应（" + std::to_string(status) + "）", "request_failed", status);
    }
    if (status >= 200 && status <= 299) {
        if (!decoded->is_object()) throw ApiException("服务响应格式错误");
        // An answer arriving after a block was stored is not delivered.
        checkParticipation();
        return std::move(*decoded);
    }

    const Json* error = nullptr;
    if (decoded->is_object()) {
        if (const auto it = decoded->find("error"); it != decoded->end() && it->is_object()) error = &*it;
    }
    const auto code = memberText(error, "code");
    // Example: retryAfterSeconds 120 at elapsed 5,000 ms sets the elapsed deadline to 125,000 and
    // the wall deadline to now plus 120,000. _checkQuota refuses requests until the shorter one
    // passes.
    if (status == 503 && code == "storage_quota_exceeded") {
        const std::int64_t seconds = quotaBackoffSeconds(error, answer);
        quotaDeadlineElapsedMs_ = _elapsedNow() + seconds * 1000;
        quotaDeadlineWall_ = _wallNow() + seconds * 1000;
        throw StorageQuotaException();
    }
    if (status == 426 && code == "client_upgrade_required") {
        std::optional<Json> policy;
        // error is non-null here, since code can only match when an error object was found. The
        // policy is kept only when it is an object.
        if (const auto it = error->find("policy"); it != error->end() && it->is_object()) policy = *it;
        _upgrade(UpgradeRequiredException(kUpgradeRequiredMessage, std::move(policy), false));
    }
    // Any other status takes message and code from the error object, else the default message and
    // "request_failed". For example, 404 with {} gives code "request_failed" and status 404.
    throw ApiException(memberText(error, "message").value_or("请求失败"), code.value_or("request_failed"), status);
}

// --- sockets

QCoro::Task<std::unique_ptr<ServiceSocket>> ApiClient::socket(QString groupId) {
    // Both sockets share _openSocket; only the path's last segment differs.
    return _openSocket(groupPath(groupId, "socket"));
}

QCoro::Task<std::unique_ptr<ServiceSocket>> ApiClient::watchSocket(QString groupId) {
    return _openSocket(groupPath(groupId, "watch"));
}

QCoro::Task<std::unique_ptr<ServiceSocket>> ApiClient::_openSocket(QString path) {
    QPointer<ApiClient> self(this);
    checkParticipation();
    _checkQuota();
    const int g = generation_;
    if (closed_) throw TransportChangedException();
    // Uses _getTransport, not _route, so sockets go over the generation's transport even when an
    // injected client is set.
    const TransportPtr transport = co_await _getTransport(g);
    if (!self) throw TransportChangedException();
    _ensureCurrent(g);
    checkParticipation();

    QUrl url = requestUrl(transport->baseUrl(), path);
    // Only https maps to wss; anything else becomes ws. Path and query are untouched, so the
    // signed text still matches.
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    // Signed as a GET with an empty body over the path alone.
    const HttpHeaders headers = signedHeaders(QStringLiteral("GET"), path, std::string());
    _ensureCurrent(g);
    checkParticipation();

    auto race = Race<Done>::create();
    race->timeoutAfter(options_.timeouts.socket, timeoutError);
    _duringGeneration(g, race);
    // The socket object exists at once, and the race settles when connecting ends. Holding it
    // locally means failure paths drop it.
    std::unique_ptr<ServiceSocket> socket = transport->client()->openSocket(race, url, headers);
    std::exception_ptr failure;
    try {
        co_await *race;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) throw TransportChangedException();  // the socket is dropped (and closed) with this frame
    // A generation that ended after the connection settled but before this resumed counts as
    // failure, so the socket is dropped, not returned.
    if (!failure && (closed_ || generation_ != g)) failure = std::make_exception_ptr(TransportChangedException());
    if (!failure) {
        // A block stored while connecting also rejects the socket, through the same cleanup path.
        try {
            checkParticipation();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The socket is released first, before _ensureCurrent may throw.
        socket.reset();
        _ensureCurrent(g);  // an ended generation's transport is closed with it
        _discard(transport);
        std::rethrow_exception(failure);
    }
    // Entries whose socket was destroyed are pruned; the new one is recorded under its generation
    // so the generation's end can close it.
    sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(), [](const auto& entry) { return !entry.second; }),
                   sockets_.end());
    sockets_.emplace_back(g, socket.get());
    // The caller owns the socket; the client keeps only a QPointer.
    co_return socket;
}

// --- unsigned fetches

QCoro::Task<void> ApiClient::checkHealth() {
    QPointer<ApiClient> self(this);
    checkParticipation();
    if (closed_) throw TransportChangedException();
    const int g = generation_;
    // A longer bound applies while no transport exists and no client is injected, since the probe
    // then waits for _getTransport as well.
    const auto timeout = transport_ || options_.client ? options_.timeouts.health : options_.timeouts.firstHealth;

    auto race = Race<Done>::create();
    race->timeoutAfter(timeout, timeoutError);
    _duringGeneration(g, race);
    // Records the transport the probe ran on, so a failure discards that one. It stays null with
    // an injected client.
    auto used = std::make_shared<TransportPtr>();
    if (options_.client) {
        HttpRequest probe;
        probe.url = QUrl(options_.server + QStringLiteral("/health"));
        probe.maxBytes = kHealthAnswerLimit;
        // The probe goes to options_.server + "/health" without following redirects, with its own
        // timeout. feedRace passes its outcome into the generation-bound race.
        probe.followRedirects = false;
        probe.overLimit = [](int) { return std::make_exception_ptr(HttpException(kHealthCheckFailedMessage)); };
        auto answer = Race<HttpAnswer>::create();
        answer->timeoutAfter(timeout, timeoutError);
        options_.client->send(answer, std::move(probe));
        feedRace(race, [](std::shared_ptr<Race<HttpAnswer>> answer) -> QCoro::Task<Done> {
            if (!healthAnswerOk(co_await *answer, false)) throw HttpException(kHealthCheckFailedMessage);
            co_return Done{};
        }(answer));
    } else {
        feedRace(race, _probe(g, timeout, used));
    }

    std::exception_ptr failure;
    try {
        co_await *race;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) throw TransportChangedException();
    if (failure) {
        _ensureCurrent(g);
        _discard(*used);
        std::rethrow_exception(failure);
    }
    _ensureCurrent(g);  // closed or reset after the answer settled, before this resumed
    // A block stored during the probe fails it too.
    checkParticipation();
}

QCoro::Task<Done> ApiClient::_probe(int g, std::chrono::milliseconds timeout,
                                              std::shared_ptr<TransportPtr> used) {
    // Nothing of this client is touched after the first wait (_getTransport checks it is alive).
    const TransportPtr transport = co_await _getTransport(g);
    *used = transport;
    // `used` is set before the check, so a failed check discards the transport it ran on. A
    // failure in _getTransport leaves it null.
    co_await transport->checkHealth(timeout);
    co_return Done{};
}

QCoro::Task<Json> ApiClient::fetchClientPolicy() {
    QPointer<ApiClient> self(this);
    // No checkParticipation, no _checkQuota and no signed headers, so the policy can be fetched
    // while blocked.
    const int g = generation_;
    if (closed_) throw TransportChangedException();
    const Route route = co_await _route(g);
    if (!self) throw TransportChangedException();
    _ensureCurrent(g);

    HttpRequest fetch;
    fetch.url = requestUrl(route.base, QStringLiteral("/client-policy"));
    fetch.maxBytes = kMaxPolicyBytes;
    fetch.overLimit = [](int status) {
        // An oversized 200 gets its own message; oversized answers of other statuses are reported
        // like any non-200.
        if (status == 200) return std::make_exception_ptr(ApiException("参与政策响应过大"));
        return std::make_exception_ptr(ApiException("无法获取有效的参与政策", "request_failed", status));
    };
    const HttpAnswer answer = co_await _exchange(g, route, fetch, options_.timeouts.policy);
    // Only 200 is accepted; other 2xx statuses are rejected too.
    if (answer.status != 200) throw ApiException("无法获取有效的参与政策", "request_failed", answer.status);
    auto decoded = parseJson(bodyView(answer.body));
    if (!decoded || !decoded->is_object()) throw FormatError("参与政策格式无效");
    co_return std::move(*decoded);
}

// --- ICE configuration

QCoro::Task<Json> ApiClient::iceConfiguration() {
    QPointer<ApiClient> self(this);
    checkParticipation();
    // A copy: QCoro's co_return moves from an lvalue, which would empty the cache.
    if (iceCache_ && iceCacheValidUntil_ > _wallNow()) co_return Json(*iceCache_);
    const int g = generation_;
    if (closed_) throw TransportChangedException();
    // Callers arriving while a fetch runs attach to the same IcePending instead of starting
    // another.
    std::shared_ptr<IcePending> pending = icePending_;
    if (!pending) {
        pending = icePending_ = std::make_shared<IcePending>();
        _runIce(pending, g);  // may already have ended (and forgotten icePending_) when it returns
    }
    auto race = Race<Json>::create();
    // Each caller has its own generation-bound race, so a reset fails waiting callers even while
    // the shared fetch continues.
    _duringGeneration(g, race);
    pending->result.addWaiter(race);
    Json configuration = co_await *race;
    if (!self) throw TransportChangedException();
    _ensureCurrent(g);  // closed or reset after the answer settled, before this resumed
    co_return configuration;
}

QCoro::Task<void> ApiClient::_runIce(std::shared_ptr<IcePending> pending, int g) {
    QPointer<ApiClient> self(this);
    std::optional<Json> answer;
    std::exception_ptr failure;
    try {
        // Goes through request, so block, quota, signing and timeout all apply.
        answer = co_await request(QStringLiteral("POST"), QStringLiteral("/v1/ice"), Json::object());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        // Waiters are still settled when the client is gone.
        pending->result.reject(std::make_exception_ptr(TransportChangedException()));
        co_return;
    }
    // Cleared only when it is still this fetch, so a newer pending fetch is kept.
    if (icePending_ == pending) icePending_.reset();
    if (failure) {
        // Failures are not cached; the next call fetches again.
        pending->result.reject(failure);
        co_return;
    }
    // An answer from an ended generation is neither cached nor delivered.
    if (closed_ || generation_ != g) {
        pending->result.reject(std::make_exception_ptr(TransportChangedException()));
        co_return;
    }
    const std::int64_t expiry = iceExpiry(*answer).value_or(_wallNow() + kIceDefaultLifeMs);
    iceCache_ = *answer;
    // Renewal comes 300,000 ms early. For example, an expiresAt of now plus 900,000 is valid until
    // now plus 600,000. An expiry at or below int64 minimum plus 300,000 is pinned to the minimum
    // to avoid underflow.
    iceCacheValidUntil_ = expiry > std::numeric_limits<std::int64_t>::min() + kIceRenewBeforeMs
                              ? expiry - kIceRenewBeforeMs
                              : std::numeric_limits<std::int64_t>::min();
    // Resolving settles every waiter's race added through addWaiter.
    pending->result.resolve(std::move(*answer));
}

}  // namespace hushwren
