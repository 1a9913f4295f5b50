// Address normalisation and origins.
#include "services/connection/server_address.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/connection/build_settings.h"

namespace hushwren {
namespace {

int defaultPort(const QString& scheme) {
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) return 80;
    return -1;
}

QString trimmed(const QString& text) {
    const auto utf8 = text.toStdString();
    return isValidUtf8(utf8) ? QString::fromStdString(trimWhiteSpace(utf8)) : text.trimmed();
}

}  // namespace

QString normalizeServer(const QString& text) { return normalizeServer(text, BuildSettings::current().exampleServer); }

QString normalizeServer(const QString& text, const QString& exampleServer) {
    const QString address = trimmed(text);
    const QUrl url(address, QUrl::StrictMode);
    const bool complete = !address.isEmpty() && url.isValid() && !url.host().isEmpty() && !url.scheme().isEmpty() &&
                          url.userInfo().isEmpty() && !url.authority().contains(QLatin1Char('@')) &&
                          !url.hasQuery() && !url.hasFragment() &&
                          (url.path().isEmpty() || url.path() == QLatin1String("/"));
    if (!complete) throw FormatError(kServerPromptPrefix + exampleServer.toStdString());
    if (url.scheme() != QLatin1String("https")) throw FormatError(kHttpsRequiredMessage);

    QUrl result;
    result.setScheme(url.scheme());
    result.setHost(url.host());
    if (url.port() != -1 && url.port() != defaultPort(url.scheme())) result.setPort(url.port());
    QString out = result.toString(QUrl::FullyEncoded);
    if (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
}

QString originOf(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    const int port = url.port(defaultPort(scheme));
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host().toLower());
    QString out = origin.toString(QUrl::FullyEncoded);
    if (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out + QLatin1Char(':') + QString::number(port);
}

}  // namespace hushwren
