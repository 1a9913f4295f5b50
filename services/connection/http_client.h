// The HTTP client under every service transport: one QNetworkAccessManager with its TLS trust,
// proxy choice, a 5-second connection timeout and (when it has an origin) the same-origin rule:
// every request and every redirect must stay on that origin, else the exchange fails with
// "Refusing a redirect to a different origin". Only GET requests follow redirects (at most 5);
// others return the redirect answer as it is. Answers are read within a size limit, checked
// against the declared length first and then against the running total.
//
// Exchanges settle a Race chosen by the caller, who adds the overall bound and any other event
// (such as a transport generation change) to the same race. Closing the client aborts every exchange
// in flight and every socket still connecting; later sends fail at once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include "services/connection/race.h"
#include "services/connection/transport_trust.h"

namespace hushwren {

class ServiceSocket;

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    // The first header of that name (case-insensitive), or none.
    [[nodiscard]] std::optional<QByteArray> header(const QByteArray& name) const;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    qint64 maxBytes = 2 * 1024 * 1024;
    bool followRedirects = true;  // same-origin redirects, GET only
    // The failure when the answer (of that status) is larger than maxBytes.
    std::function<std::exception_ptr(int status)> overLimit;
};

struct HttpClientOptions {
    std::optional<QString> proxy;  // proxy text; none: the environment's proxy for each address
    QString origin;                // when set, every request and redirect must stay on this origin
    TransportTrust trust;
    std::chrono::milliseconds connectTimeout{5000};
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request; `race` settles with the answer (any HTTP status) or the failure.
    void send(const std::shared_ptr<Race<HttpAnswer>>& race, HttpRequest request);

    // A socket opening `url` with the given headers through this client's proxy and TLS settings;
    // `race` resolves when the upgrade succeeded and fails with NetworkSocketException otherwise.
    std::unique_ptr<ServiceSocket> openSocket(const std::shared_ptr<Race<Done>>& race, const QUrl& url,
                                              const HttpHeaders& headers);

    void close();
    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] const HttpClientOptions& options() const { return options_; }
    // The proxy used for an address (raises HttpException for an unusable proxy text).
    [[nodiscard]] QNetworkProxy proxyFor(const QUrl& address) const;

private:
    bool refuse(const std::function<bool(std::exception_ptr)>& reject, const QUrl& url) const;

    HttpClientOptions options_;
    QSslConfiguration ssl_;
    QPointer<QNetworkAccessManager> manager_;
    std::vector<QPointer<QObject>> connecting_;  // sockets whose upgrade is under way
    bool closed_ = false;
};

inline constexpr const char* kClientClosedMessage = "Connection closed";

}  // namespace hushwren
