// The transport's health probe.
#include "services/connection/service_transport.h"

#include "core/json.h"
#include "services/connection/network_errors.h"
#include "services/connection/server_address.h"

namespace hushwren {

ServiceTransport::ServiceTransport(QString baseUrl, std::optional<QString> proxy, TransportTrust trust)
    : baseUrl_(std::move(baseUrl)) {
    client_ = std::make_shared<HttpClient>(
        HttpClientOptions{std::move(proxy), originOf(baseUrl_), std::move(trust), std::chrono::seconds(5)});
}

bool healthAnswerOk(const HttpAnswer& answer, bool requireVersion) {
    if (answer.status != 200) return false;
    const auto json = parseJson(std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
    if (!json || !json->is_object()) return false;
    const auto ok = json->find("ok");
    if (ok == json->end() || !ok->is_boolean() || !ok->get<bool>()) return false;
    if (!requireVersion) return true;
    const auto version = json->find("version");
    return version != json->end() && isJsonInteger(*version) && jsonInteger(*version, 1, 1).has_value();
}

QCoro::Task<void> ServiceTransport::checkHealth(std::chrono::milliseconds readTimeout) {
    const auto keep = shared_from_this();
    auto race = Race<HttpAnswer>::create();
    race->timeoutAfter(readTimeout, [] { return std::make_exception_ptr(NetworkTimeoutException()); });
    HttpRequest request;
    request.url = QUrl(baseUrl_ + QStringLiteral("/health"));
    request.maxBytes = kHealthAnswerLimit;
    request.overLimit = [](int) { return std::make_exception_ptr(HttpException(kHealthCheckFailedMessage)); };
    request.followRedirects = false;  // a redirect answer then fails the status check
    keep->client_->send(race, std::move(request));
    const HttpAnswer answer = co_await *race;
    if (!healthAnswerOk(answer, true)) throw HttpException(kHealthCheckFailedMessage);
}

}  // namespace hushwren
