// Reads the compiled settings and, in a local build, the environment's overrides.
#include "services/connection/build_settings.h"

#include <QRegularExpression>
#include <QtGlobal>

#include "services/connection/build_settings_values.h"

namespace hushwren {
namespace {

QString setting(const char* name, const char* compiled, bool useEnvironment) {
    // A set variable wins even when empty, which overrides the compiled value with an empty one.
    // Both sources are trimmed.
    if (useEnvironment && qEnvironmentVariableIsSet(name)) return qEnvironmentVariable(name).trimmed();
    return QString::fromUtf8(compiled).trimmed();
}

QStringList list(const QString& text) {
    QStringList items;
    // Splits on ";" or ",", dropping empty and blank items. For example, "a;, b" gives ["a", "b"].
    for (const auto& item : text.split(QRegularExpression(QStringLiteral("[;,]")), Qt::SkipEmptyParts)) {
        if (const auto trimmed = item.trimmed(); !trimmed.isEmpty()) items.append(trimmed);
    }
    return items;
}

}  // namespace

BuildSettings BuildSettings::load(bool useEnvironment) {
    BuildSettings s;
    s.defaultServer = setting("HUSHWREN_DEFAULT_SERVER", build_values::kDefaultServer, useEnvironment);
    s.defaultCode = setting("HUSHWREN_DEFAULT_CODE", build_values::kDefaultCode, useEnvironment);
    s.policyKey = setting("HUSHWREN_POLICY_KEY", build_values::kPolicyKey, useEnvironment);
    s.exampleServer = setting("HUSHWREN_EXAMPLE_SERVER", build_values::kExampleServer, useEnvironment);
    s.routeList = list(setting("HUSHWREN_ROUTE_LIST", build_values::kRouteList, useEnvironment));
    s.retiredDefaults = list(setting("HUSHWREN_RETIRED_DEFAULTS", build_values::kRetiredDefaults, useEnvironment));
    // With no retired defaults configured, the whole route list is used.
    if (s.retiredDefaults.isEmpty()) s.retiredDefaults = s.routeList;
    s.extraCaFile = setting("HUSHWREN_EXTRA_CA_FILE", build_values::kExtraCaFile, useEnvironment);
    s.stunFallback = setting("HUSHWREN_STUN_FALLBACK", build_values::kStunFallback, useEnvironment);
    s.downloadPage = setting("HUSHWREN_DOWNLOAD_PAGE", build_values::kDownloadPage, useEnvironment);
    return s;
}

QString BuildSettings::stunFallbackUrl() const {
    if (stunFallback.isEmpty()) return {};
    // Any colon is taken as an IPv6 host and bracketed: "2001:db8::1" gives
    // "stun:[2001:db8::1]:3478".
    const bool ipv6 = stunFallback.contains(QLatin1Char(':'));
    return QStringLiteral("stun:") + (ipv6 ? QLatin1Char('[') + stunFallback + QLatin1Char(']') : stunFallback) +
           QStringLiteral(":3478");
}

const BuildSettings& BuildSettings::current() {
    // Loaded on the first call only. C++ makes this initialisation thread-safe, and later
    // environment changes are not seen.
    static const BuildSettings settings = load(build_values::kLocalSettings);
    return settings;
}

}  // namespace hushwren
