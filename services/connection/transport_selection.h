// Choosing the transport for a new connection generation. A server is used directly with the
// resolver's proxy choice, except the retired default address that has a route list: then the
// route list's addresses (entry address first) are probed directly and at once, the first healthy
// one wins, and when none answers the configured proxy is tried as a last resort.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "services/connection/service_transport.h"
#include "services/connection/system_proxy.h"
#include "services/connection/transport_trust.h"

namespace hushwren {

struct TransportSettings {
    QStringList routeList;  // normalised: entry address, then the retired default; else unused
    TransportTrust trust;
    std::chrono::milliseconds probeTimeout{5000};

    // The build's route list (normalised; dropped unless it has two valid addresses) and trust.
    static TransportSettings builtIn();
};

using TransportSelector =
    std::function<QCoro::Task<std::shared_ptr<ServiceTransport>>(QString server, ProxyResolver resolver)>;

// Raises NetworkSocketException("当前网络暂时无法连接服务，正在自动重试") when the routes are
// unreachable and no proxy is configured, or the failure of the proxied probe.
QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(QString server, ProxyResolver resolver,
                                                                     TransportSettings settings);
QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(QString server, ProxyResolver resolver);

inline constexpr const char* kRoutesUnavailableMessage = "Direct service routes unavailable";
inline constexpr const char* kServiceUnreachableMessage = "当前网络暂时无法连接服务，正在自动重试";

}  // namespace hushwren
