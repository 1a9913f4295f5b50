// Proxy lookup from the environment and proxy text parsing.
#include "services/connection/system_proxy.h"

#include <QHostAddress>
#include <QStringList>
#include <QtGlobal>

#include "services/connection/network_errors.h"

namespace hushwren {
namespace {

QString environment(const char* lower, const char* upper) {
    QString value = qEnvironmentVariable(lower).trimmed();
    if (value.isEmpty()) value = qEnvironmentVariable(upper).trimmed();
    return value;
}

bool isLoopback(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// no_proxy entries: "*", a host name, ".suffix" or "suffix" (matching the host and its sub-domains);
// a ":port" after an entry is ignored.
bool excluded(const QUrl& address, const QString& noProxy) {
    const QString host = address.host().toLower();
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*")) return true;
        if (const int colon = entry.lastIndexOf(QLatin1Char(':')); colon > 0 && !entry.endsWith(QLatin1Char(']')) &&
                                                                   entry.count(QLatin1Char(':')) == 1) {
            entry = entry.left(colon);
        }
        if (entry.startsWith(QLatin1Char('.'))) entry.remove(0, 1);
        if (entry.isEmpty()) continue;
        if (host == entry || host.endsWith(QLatin1Char('.') + entry)) return true;
    }
    return false;
}

// "http://user:pass@host:port/" or "host:port" → "host:port"; empty when unusable.
QString proxyHostPort(const QString& value) {
    QUrl url = QUrl::fromUserInput(value.contains(QLatin1String("://")) ? value : QLatin1String("http://") + value);
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString host = url.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                                                               : url.host();
    return host + QLatin1Char(':') + QString::number(url.port(1080));
}

}  // namespace

std::optional<QString> SystemProxy::forUrl(const QString&) { return std::nullopt; }

QString environmentProxyFor(const QUrl& address) {
    if (isLoopback(address.host())) return QStringLiteral("DIRECT");
    if (excluded(address, environment("no_proxy", "NO_PROXY"))) return QStringLiteral("DIRECT");
    const QString scheme = address.scheme().toLower();
    const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    const QString value = secure ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", "HTTP_PROXY");
    if (value.isEmpty()) return QStringLiteral("DIRECT");
    const QString hostPort = proxyHostPort(value);
    return hostPort.isEmpty() ? QStringLiteral("DIRECT") : QStringLiteral("PROXY ") + hostPort;
}

QNetworkProxy parseProxyText(const QString& text) {
    for (const QString& raw : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        if (entry == QLatin1String("DIRECT")) return QNetworkProxy(QNetworkProxy::NoProxy);
        if (!entry.startsWith(QLatin1String("PROXY "))) continue;
        const QString hostPort = entry.mid(6).trimmed();
        const QUrl url(QLatin1String("http://") + hostPort, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || !url.path().isEmpty()) continue;
        return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port()));
    }
    throw HttpException("Invalid proxy configuration");
}

}  // namespace hushwren
