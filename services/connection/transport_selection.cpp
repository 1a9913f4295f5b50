// The route race and its proxy fallback.
#include "services/connection/transport_selection.h"

#include <QUrl>

#include "core/errors.h"
#include "services/connection/build_settings.h"
#include "services/connection/network_errors.h"
#include "services/connection/race.h"
#include "services/connection/server_address.h"

namespace hushwren {
namespace {

using TransportRace = Race<std::shared_ptr<ServiceTransport>>;

struct RouteRace {
    std::shared_ptr<TransportRace> winner = TransportRace::create();
    std::vector<std::shared_ptr<ServiceTransport>> transports;
    std::size_t failed = 0;
};

// One route's probe: the first success wins and closes the other routes; a later success or a
// failure closes its own transport; the last failure fails the race.
QCoro::Task<void> probeRoute(std::shared_ptr<RouteRace> race, std::shared_ptr<ServiceTransport> transport,
                             std::chrono::milliseconds timeout) {
    bool healthy = false;
    try {
        co_await transport->checkHealth(timeout);
        healthy = true;
    } catch (...) {
    }
    if (healthy && !race->winner->settled()) {
        for (const auto& other : race->transports) {
            if (other != transport && !other->closed()) other->close();
        }
        race->winner->resolve(transport);
        co_return;
    }
    transport->close();
    if (!healthy && ++race->failed == race->transports.size()) {
        race->winner->fail(NetworkSocketException(kRoutesUnavailableMessage));
    }
}

QCoro::Task<std::shared_ptr<ServiceTransport>> raceRoutes(QStringList routes, TransportSettings settings) {
    auto race = std::make_shared<RouteRace>();
    for (const auto& route : routes) {
        race->transports.push_back(std::make_shared<ServiceTransport>(route, QStringLiteral("DIRECT"), settings.trust));
    }
    for (const auto& transport : race->transports) probeRoute(race, transport, settings.probeTimeout);
    co_return co_await *race->winner;
}

}  // namespace

TransportSettings TransportSettings::builtIn() {
    const auto& build = BuildSettings::current();
    TransportSettings settings;
    try {
        QStringList routes;
        for (const auto& route : build.routeList) routes.append(normalizeServer(route, build.exampleServer));
        if (routes.size() == 2) settings.routeList = routes;
    } catch (const FormatError&) {
    }
    settings.trust = TransportTrust::builtIn();
    return settings;
}

QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(QString server, ProxyResolver resolver) {
    return selectServiceTransport(std::move(server), std::move(resolver), TransportSettings::builtIn());
}

QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(QString server, ProxyResolver resolver,
                                                                     TransportSettings settings) {
    if (settings.routeList.size() != 2 || server != settings.routeList.at(1)) {
        std::optional<QString> proxy = resolver ? resolver(server) : std::nullopt;
        co_return std::make_shared<ServiceTransport>(server, std::move(proxy), settings.trust);
    }

    try {
        co_return co_await raceRoutes(settings.routeList, settings);
    } catch (const NetworkSocketException&) {
        // every direct route failed: try the configured proxy below
    }

    std::optional<QString> proxy = resolver ? resolver(server) : std::nullopt;
    const QString text = proxy.value_or(environmentProxyFor(QUrl(server)));
    if (!text.contains(QLatin1String("PROXY "))) throw NetworkSocketException(kServiceUnreachableMessage);
    auto transport = std::make_shared<ServiceTransport>(server, text, settings.trust);
    std::exception_ptr probeFailure;
    try {
        co_await transport->checkHealth(settings.probeTimeout);
    } catch (...) {
        probeFailure = std::current_exception();
    }
    if (probeFailure) {
        transport->close();
        std::rethrow_exception(probeFailure);
    }
    co_return transport;
}

}  // namespace hushwren
