// Proxy choice for service connections. A proxy text is "DIRECT" or "PROXY host:port" (several
// may be listed, separated by ";"; the first usable one counts). SystemProxy::forUrl is the
// platform's per-address lookup; on this platform it names nothing, so the proxy that the process
// environment names applies (https_proxy / http_proxy / no_proxy, loopback always direct).
#pragma once

#include <functional>
#include <optional>

#include <QNetworkProxy>
#include <QString>
#include <QUrl>

namespace hushwren {

// Address → proxy text, or none to leave the choice to the environment.
using ProxyResolver = std::function<std::optional<QString>(const QString& address)>;

struct SystemProxy {
    static std::optional<QString> forUrl(const QString& address);
};

// The proxy text the environment names for an address: "PROXY host:port" from https_proxy
// (HTTPS_PROXY) for https and wss addresses or http_proxy (HTTP_PROXY) for the others, unless the
// host is loopback or matches no_proxy (NO_PROXY); otherwise "DIRECT".
QString environmentProxyFor(const QUrl& address);

// The Qt proxy for a proxy text; raises HttpException for a text that names no usable choice.
QNetworkProxy parseProxyText(const QString& text);

}  // namespace hushwren
