// Sending requests and opening sockets under the transport's rules.
#include "services/connection/http_client.h"

#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include "services/connection/network_errors.h"
#include "services/connection/server_address.h"
#include "services/connection/service_socket.h"
#include "services/connection/system_proxy.h"

namespace hushwren {
namespace {

// Caps what Qt buffers from a reply between readyRead handlers, so the size check in `take` runs
// before much more than the limit is held.
constexpr qint64 kReadBufferSize = 64 * 1024;
constexpr int kMaxRedirects = 5;

// Applies the client's proxy choice to every connection the manager makes, redirects included.
class RuleProxyFactory : public QNetworkProxyFactory {
public:
    explicit RuleProxyFactory(std::optional<QNetworkProxy> fixed) : fixed_(std::move(fixed)) {}

    // A fixed proxy from the options applies to every query. Otherwise the environment's proxy is
    // looked up again for each URL, redirects included. An unusable proxy text here falls back to
    // a direct connection instead of failing the request.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (fixed_) return {*fixed_};
        try {
            return {parseProxyText(environmentProxyFor(query.url()))};
        } catch (const HttpException&) {
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        }
    }

private:
    std::optional<QNetworkProxy> fixed_;
};

// A reply failed below HTTP (no usable answer) rather than answering with an error status.
bool failedBelowHttp(QNetworkReply::NetworkError error) {
    // Qt numbers its network-layer errors 1–99 and its proxy errors 101–199. Content and server
    // errors (such as 404 or 500) are left out, so those replies still resolve with their HTTP
    // answer.
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 99) || (code >= 101 && code <= 199) || error == QNetworkReply::ProtocolFailure;
}

std::exception_ptr replyFailure(const QNetworkReply& reply) {
    // An aborted reply, as happens in close(), reports the client-closed message. Redirect-limit
    // and insecure-redirect errors are HTTP-level. Everything else is socket-level.
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError:
        return std::make_exception_ptr(NetworkSocketException(kClientClosedMessage));
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return std::make_exception_ptr(HttpException(reply.errorString().toStdString()));
    default:
        return std::make_exception_ptr(NetworkSocketException(reply.errorString().toStdString()));
    }
}

// The origin a WebSocket address is compared under: its HTTP counterpart.
QUrl httpCounterpart(QUrl url) {
    // Other schemes are returned unchanged. Mapping ws/wss lets a socket address be compared with
    // the client's HTTP origin.
    if (url.scheme() == QLatin1String("wss")) url.setScheme(QStringLiteral("https"));
    if (url.scheme() == QLatin1String("ws")) url.setScheme(QStringLiteral("http"));
    return url;
}

std::exception_ptr overLimitFailure(const HttpRequest& request, int status) {
    // A caller-supplied overLimit builds the failure from the answer's status, which is 0 when no
    // status is known yet.
    if (request.overLimit) return request.overLimit(status);
    return std::make_exception_ptr(HttpException("The answer exceeds the size limit"));
}

}  // namespace

std::optional<QByteArray> HttpAnswer::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        // The search is linear and returns the first match, so later duplicates of a header are
        // never returned.
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), ssl_(options_.trust.sslConfiguration()) {
    std::optional<QNetworkProxy> fixed;
    // The proxy text is parsed once, here, so an unusable text raises from the constructor rather
    // than from each request.
    if (options_.proxy) fixed = parseProxyText(*options_.proxy);
    auto* manager = new QNetworkAccessManager();
    manager->setProxyFactory(new RuleProxyFactory(std::move(fixed)));
    // Replies are not deleted automatically. Each reply is deleted by its race's settle cleanup in
    // send().
    manager->setAutoDeleteReplies(false);
    // The manager has no parent. It lives until close() schedules its deletion, and the QPointer
    // turns null after that.
    manager_ = manager;
}

HttpClient::~HttpClient() { close(); }

QNetworkProxy HttpClient::proxyFor(const QUrl& address) const {
    // Unlike the proxy factory, this raises for an unusable environment proxy text instead of
    // falling back to a direct connection.
    return parseProxyText(options_.proxy ? *options_.proxy : environmentProxyFor(address));
}

void HttpClient::send(const std::shared_ptr<Race<HttpAnswer>>& race, HttpRequest request) {
    if (race->settled()) return;
    if (closed_ || !manager_) {
        race->fail(NetworkSocketException(kClientClosedMessage));
        return;
    }
    // The same-origin rule covers the first request too, not only its redirects.
    if (!options_.origin.isEmpty() && originOf(request.url) != options_.origin) {
        race->fail(HttpException(kRedirectRefusedMessage));
        return;
    }

    QNetworkRequest qrequest(request.url);
    for (const auto& [name, value] : request.headers) qrequest.setRawHeader(name, value);
    // With the user-verified policy, each redirect is held until the `redirected` handler below
    // approves it. With the manual policy, the 3xx answer comes back as it is.
    const bool follow = request.followRedirects && !options_.origin.isEmpty() && request.method == "GET";
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          follow ? QNetworkRequest::UserVerifiedRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    qrequest.setMaximumRedirectsAllowed(kMaxRedirects);
    // Cookies are neither sent from nor stored in the manager's jar.
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setSslConfiguration(ssl_);

    // A GET with a body, and every other method, goes through sendCustomRequest.
    QNetworkReply* reply = request.method == "GET" && request.body.isEmpty()
                               ? manager_->get(qrequest)
                               : manager_->sendCustomRequest(qrequest, request.method, request.body);
    reply->setReadBufferSize(kReadBufferSize);

    // The handlers hold a QPointer, so a reply that has already been deleted is seen as null
    // rather than as a dangling pointer.
    QPointer<QNetworkReply> replyGuard(reply);
    // Deleting an unfinished reply aborts it; deleting it later keeps that out of its own signals.
    race->onSettle([replyGuard] {
        if (replyGuard) replyGuard->deleteLater();
    });
    // onSettle runs the cleanup at once if the race is already settled. In that case no handlers
    // are wired.
    if (race->settled()) return;

    struct Exchange {
        HttpRequest request;
        QByteArray body;
        QPointer<QTimer> connectTimer;
    };
    // Shared by every handler: the request (for its limit and overLimit), the body read so far,
    // and a weak pointer to the timer.
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    QObject* context = race->context();

    // Parenting the timer to the race context means the race's release stops it and deletes it
    // when the race settles.
    auto* connectTimer = new QTimer(context);
    connectTimer->setSingleShot(true);
    exchange->connectTimer = connectTimer;
    QObject::connect(connectTimer, &QTimer::timeout, context, race->guard([](Race<HttpAnswer>& r) {
        r.fail(NetworkSocketException("HTTP connection timed out"));
    }));
    // The first sign of progress stops the timer: the request was sent, TLS was set up, headers
    // arrived, data arrived, or the reply finished. The timer bounds only the connection phase.
    // The overall bound belongs to the caller's race.
    const auto connected = [exchange] {
        if (exchange->connectTimer) exchange->connectTimer->stop();
    };
    QObject::connect(reply, &QNetworkReply::requestSent, context, connected);
    QObject::connect(reply, &QNetworkReply::encrypted, context, connected);

    const auto status = [replyGuard] {
        // Gives 0 when the reply is gone or has no status attribute yet.
        return replyGuard ? replyGuard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    };
    // Reads what has arrived; false (with the race failed) when the answer passes the limit.
    const auto take = [exchange, replyGuard, status](Race<HttpAnswer>& r) {
        if (!replyGuard) return false;
        // The limit is checked before reading. Example: with the default limit of 2,097,152 bytes,
        // 2,000,000 already held and 100,000 available, the total is 2,100,000, which exceeds the
        // limit, so the race is rejected without reading.
        if (exchange->body.size() + replyGuard->bytesAvailable() > exchange->request.maxBytes) {
            r.reject(overLimitFailure(exchange->request, status()));
            return false;
        }
        exchange->body += replyGuard->readAll();
        return true;
    };

    QObject::connect(reply, &QNetworkReply::metaDataChanged, context,
                     race->guard([connected, replyGuard, exchange, status](Race<HttpAnswer>& r) {
                         connected();
                         if (!replyGuard) return;
                         const QVariant declared = replyGuard->header(QNetworkRequest::ContentLengthHeader);
                         // A declared Content-Length above the limit rejects the race before any
                         // body arrives. Without the header, only the running check in `take`
                         // applies.
                         if (declared.isValid() && declared.toLongLong() > exchange->request.maxBytes) {
                             r.reject(overLimitFailure(exchange->request, status()));
                         }
                     }));
    QObject::connect(reply, &QNetworkReply::readyRead, context, race->guard([connected, take](Race<HttpAnswer>& r) {
                         connected();
                         take(r);
                     }));
    QObject::connect(reply, &QNetworkReply::redirected, context,
                     race->guard([replyGuard, origin = options_.origin](Race<HttpAnswer>& r, const QUrl& url) {
                         if (!replyGuard) return;
                         // A redirect target may be relative, so it is resolved against the
                         // reply's current URL before its origin is compared.
                         const QUrl target = replyGuard->url().resolved(url);
                         if (originOf(target) != origin) {
                             r.fail(HttpException(kRedirectRefusedMessage));
                         } else {
                             // Under the user-verified policy, Qt follows the redirect only after
                             // this signal.
                             Q_EMIT replyGuard->redirectAllowed();
                         }
                     }));
    QObject::connect(reply, &QNetworkReply::finished, context,
                     race->guard([connected, replyGuard, exchange, status, take](Race<HttpAnswer>& r) {
                         connected();
                         if (!replyGuard) return;
                         const QVariant code = replyGuard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         // A transport failure, or a reply with no status code at all, fails the
                         // race. An HTTP error status resolves with its answer.
                         if (failedBelowHttp(replyGuard->error()) || !code.isValid()) {
                             r.reject(replyFailure(*replyGuard));
                             return;
                         }
                         // The final read drains what is left and checks the limit once more
                         // before resolving.
                         if (!take(r)) return;
                         r.resolve(HttpAnswer{status(), std::move(exchange->body), replyGuard->rawHeaderPairs()});
                     }));
    // Started last, once every handler is connected.
    connectTimer->start(options_.connectTimeout);
}

std::unique_ptr<ServiceSocket> HttpClient::openSocket(const std::shared_ptr<Race<Done>>& race,
                                                      const QUrl& url, const HttpHeaders& headers) {
    // A socket object is always returned, so the caller must check the race to learn whether it is
    // usable.
    auto socket = std::make_unique<ServiceSocket>();
    if (race->settled()) return socket;
    if (closed_) {
        race->fail(NetworkSocketException(kClientClosedMessage));
        return socket;
    }
    const QUrl httpUrl = httpCounterpart(url);
    if (!options_.origin.isEmpty() && originOf(httpUrl) != options_.origin) {
        race->fail(HttpException(kRedirectRefusedMessage));
        return socket;
    }
    QWebSocket* ws = socket->webSocket();
    // proxyFor raises HttpException for an unusable proxy text, and that exception leaves
    // openSocket directly rather than failing the race.
    ws->setProxy(proxyFor(httpUrl));
    ws->setSslConfiguration(ssl_);

    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);

    QObject* context = race->context();
    QObject::connect(ws, &QWebSocket::connected, context,
                     race->guard([](Race<Done>& r) { r.resolve(Done{}); }));
    QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), context,
                     race->guard([ws](Race<Done>& r, QAbstractSocket::SocketError) {
                         r.fail(NetworkSocketException(ws->errorString().toStdString()));
                     }));
    // The guard drops events once the race is settled, so a disconnect after a successful upgrade
    // does not touch this race.
    QObject::connect(ws, &QWebSocket::disconnected, context, race->guard([](Race<Done>& r) {
                         r.fail(NetworkSocketException("Connection closed before the upgrade completed"));
                     }));
    // Entries whose sockets have been destroyed read as null and are pruned before the new one is
    // added, so the list holds only live sockets.
    connecting_.erase(std::remove_if(connecting_.begin(), connecting_.end(), [](const auto& s) { return s.isNull(); }),
                      connecting_.end());
    connecting_.emplace_back(socket.get());
    // Opened only after every handler is connected, so no early signal is missed.
    ws->open(request);
    return socket;
}

void HttpClient::close() {
    // Repeated calls do nothing.
    if (closed_) return;
    closed_ = true;
    // The list is emptied as it is read. Only sockets still mid-upgrade are aborted, and open ones
    // are left to their owners.
    for (const auto& entry : std::exchange(connecting_, {})) {
        if (auto* socket = qobject_cast<ServiceSocket*>(entry.data()); socket && !socket->isOpen()) {
            socket->webSocket()->abort();
        }
    }
    if (manager_) {
        for (auto* reply : manager_->findChildren<QNetworkReply*>()) {
            // Replies are the manager's children. Aborting one makes it finish with
            // OperationCanceledError, which failedBelowHttp counts as below HTTP, so its race
            // fails with the client-closed message.
            if (!reply->isFinished()) reply->abort();
        }
        // Deletion is deferred so the manager is not destroyed inside its own signal handling.
        // Clearing the pointer makes later sends fail at the closed check.
        manager_->deleteLater();
        manager_.clear();
    }
}

}  // namespace hushwren
