// One route to the service: a base address and the HTTP client bound to it, with one proxy choice
// and the same-origin rule (see HttpClient). ApiClient appends request paths to baseUrl() and
// opens its sockets through client(). checkHealth() probes the service's health endpoint.
// Create with std::make_shared; closing (done once) aborts what is in flight.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "services/connection/http_client.h"
#include "services/connection/transport_trust.h"

namespace hushwren {

class ServiceTransport : public std::enable_shared_from_this<ServiceTransport> {
public:
    // `proxy` is a proxy text; none leaves the choice to the environment for each address.
    ServiceTransport(QString baseUrl, std::optional<QString> proxy, TransportTrust trust = TransportTrust::builtIn());

    [[nodiscard]] const QString& baseUrl() const { return baseUrl_; }
    [[nodiscard]] const std::shared_ptr<HttpClient>& client() const { return client_; }
    [[nodiscard]] bool closed() const { return client_->closed(); }

    // GET baseUrl + "/health" without following redirects: the connection bounded by the 5-second
    // connection timeout, the answer by `readTimeout`. Succeeds only for status 200 with a JSON
    // object whose "ok" is true and "version" is 1; otherwise raises
    // HttpException("Service health check failed") (or the network failure).
    QCoro::Task<void> checkHealth(std::chrono::milliseconds readTimeout = std::chrono::seconds(5));

    void close() { client_->close(); }

private:
    QString baseUrl_;
    std::shared_ptr<HttpClient> client_;
};

// The probe's answer rule, shared with ApiClient's probe through an injected client (which only
// requires "ok" true).
bool healthAnswerOk(const HttpAnswer& answer, bool requireVersion);

inline constexpr qint64 kHealthAnswerLimit = 32 * 1024;

}  // namespace hushwren
