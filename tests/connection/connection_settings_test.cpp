// Address normalisation, the default connection, proxy texts and the build settings.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "services/connection/build_settings.h"
#include "services/connection/default_connection.h"
#include "services/connection/network_errors.h"
#include "services/connection/server_address.h"
#include "services/connection/system_proxy.h"

namespace hushwren {
namespace {

const QString kExample = QStringLiteral("https://chat.example.org");
const std::string kPrompt = std::string(kServerPromptPrefix) + "https://chat.example.org";

std::string normalizeOrMessage(const char* text) {
    try {
        return normalizeServer(QString::fromUtf8(text), kExample).toStdString();
    } catch (const FormatError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(NormalizeServer, CanonicalFormOrTheRightMessage) {
    const struct {
        const char* input;
        std::string expected;
    } cases[] = {
        {"https://chat.example.com", "https://chat.example.com"},
        {"https://chat.example.com/", "https://chat.example.com"},
        {"  https://Chat.Example.COM:8443/ \n", "https://chat.example.com:8443"},
        {"\u3000https://chat.example.com\u00a0", "https://chat.example.com"},
        {"https://chat.example.com:443", "https://chat.example.com"},
        {"HTTPS://127.0.0.1:9443", "https://127.0.0.1:9443"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"https://chat.example.com/api", "error: " + kPrompt},
        {"https://user:secret@chat.example.com", "error: " + kPrompt},
        {"https://chat.example.com/?a=1", "error: " + kPrompt},
        {"https://chat.example.com?", "error: " + kPrompt},
        {"https://chat.example.com#top", "error: " + kPrompt},
        {"chat.example.com", "error: " + kPrompt},
        {"https://", "error: " + kPrompt},
        {"", "error: " + kPrompt},
        {"https://exa mple.com", "error: " + kPrompt},
        {"http://chat.example.com", std::string("error: ") + kHttpsRequiredMessage},
        {"ftp://chat.example.com", std::string("error: ") + kHttpsRequiredMessage},
        {"wss://chat.example.com", std::string("error: ") + kHttpsRequiredMessage},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeOrMessage(c.input), c.expected) << c.input;
}

TEST(Origin, FillsInTheSchemesDefaultPort) {
    EXPECT_EQ(originOf(QStringLiteral("https://A.example.com/x?y")), QStringLiteral("https://a.example.com:443"));
    EXPECT_EQ(originOf(QStringLiteral("https://a.example.com:443")), QStringLiteral("https://a.example.com:443"));
    EXPECT_EQ(originOf(QStringLiteral("wss://a.example.com")), QStringLiteral("wss://a.example.com:443"));
    EXPECT_NE(originOf(QStringLiteral("https://a.example.com:8443")), originOf(QStringLiteral("https://a.example.com")));
    EXPECT_NE(originOf(QStringLiteral("http://a.example.com")), originOf(QStringLiteral("https://a.example.com")));
}

const QString kCode = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");

TEST(DefaultConnection, AvailabilityAndItsServer) {
    const struct {
        QString server;
        QString code;
        std::optional<QString> normalized;
        bool available;
    } cases[] = {
        {QStringLiteral("https://default.example.com/"), kCode, QStringLiteral("https://default.example.com"), true},
        {QStringLiteral("https://default.example.com"), QStringLiteral("  "), QStringLiteral("https://default.example.com"),
         false},
        {QStringLiteral(""), kCode, std::nullopt, false},
        {QStringLiteral("  "), kCode, std::nullopt, false},
        {QStringLiteral("http://default.example.com"), kCode, std::nullopt, false},
        {QStringLiteral("not an address"), kCode, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const DefaultConnection connection(c.server, c.code, kExample);
        EXPECT_EQ(connection.normalizedServer(), c.normalized) << c.server.toStdString();
        EXPECT_EQ(connection.available(), c.available) << c.server.toStdString();
    }
}

TEST(DefaultConnection, BuiltInCodeOnlyForTheDefaultService) {
    const DefaultConnection connection(QStringLiteral("https://default.example.com"), kCode, kExample);
    EXPECT_TRUE(connection.isForServer(QStringLiteral("https://DEFAULT.example.com:443/")));
    EXPECT_FALSE(connection.isForServer(QStringLiteral("https://default.example.com:8443")));
    EXPECT_FALSE(connection.isForServer(QStringLiteral("not an address")));

    EXPECT_EQ(connection.resolveCode(QStringLiteral("https://default.example.com"), QStringLiteral(" ") + kCode + " "),
              kCode);
    EXPECT_EQ(connection.resolveCode(QStringLiteral("https://other.example.com"), QStringLiteral(" own-code ")),
              QStringLiteral("own-code"));
    try {
        (void)connection.resolveCode(QStringLiteral("https://other.example.com"), kCode + "\n");
        FAIL() << "the built-in code was accepted for another service";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), kBuiltInCodeMessage);
    }
    // Without a built-in code, any code goes anywhere (an empty one included).
    const DefaultConnection none(QString(), QString(), kExample);
    EXPECT_FALSE(none.isForServer(QStringLiteral("https://default.example.com")));
    EXPECT_EQ(none.resolveCode(QStringLiteral("https://other.example.com"), QString()), QString());
}

TEST(ProxyText, DirectProxyAndUnusableTexts) {
    EXPECT_EQ(parseProxyText(QStringLiteral("DIRECT")).type(), QNetworkProxy::NoProxy);
    const QNetworkProxy proxy = parseProxyText(QStringLiteral("PROXY proxy.example.com:3128"));
    EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxy.hostName(), QStringLiteral("proxy.example.com"));
    EXPECT_EQ(proxy.port(), 3128);
    EXPECT_EQ(parseProxyText(QStringLiteral("PROXY [::1]:8080; DIRECT")).hostName(), QStringLiteral("::1"));
    EXPECT_EQ(parseProxyText(QStringLiteral("PROXY bad; DIRECT")).type(), QNetworkProxy::NoProxy);
    for (const char* text : {"", "SOCKS host:1080", "PROXY host", "PROXY host:port", "PROXY host:8080/path"}) {
        EXPECT_THROW(parseProxyText(QString::fromUtf8(text)), HttpException) << text;
    }
    EXPECT_EQ(SystemProxy::forUrl(QStringLiteral("https://chat.example.com")), std::nullopt);
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, const char* value) {
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                qputenv(it->first, *it->second);
            } else {
                qunsetenv(it->first);
            }
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(EnvironmentProxy, SchemeSpecificWithExclusions) {
    ScopedEnvironment env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        env.set(name, "");
    }
    EXPECT_EQ(environmentProxyFor(QUrl(QStringLiteral("https://chat.example.com"))), QStringLiteral("DIRECT"));
    env.set("https_proxy", "http://user:pw@secure-proxy.example.com:3128/");
    env.set("http_proxy", "plain-proxy.example.com:8080");
    env.set("no_proxy", "internal.example.com, .corp.example.net:443");
    const struct {
        const char* address;
        const char* proxy;
    } cases[] = {
        {"https://chat.example.com", "PROXY secure-proxy.example.com:3128"},
        {"wss://chat.example.com:8443/v1", "PROXY secure-proxy.example.com:3128"},
        {"http://chat.example.com", "PROXY plain-proxy.example.com:8080"},
        {"https://internal.example.com", "DIRECT"},
        {"https://a.internal.example.com", "DIRECT"},
        {"https://notinternal.example.com", "PROXY secure-proxy.example.com:3128"},
        {"https://x.corp.example.net", "DIRECT"},
        {"https://127.0.0.1:8443", "DIRECT"},
        {"https://localhost:8443", "DIRECT"},
        {"https://[::1]:8443", "DIRECT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environmentProxyFor(QUrl(QString::fromUtf8(c.address))), QString::fromUtf8(c.proxy)) << c.address;
    }
    env.set("no_proxy", "*");
    EXPECT_EQ(environmentProxyFor(QUrl(QStringLiteral("https://chat.example.com"))), QStringLiteral("DIRECT"));
}

TEST(BuildSettings, EnvironmentOverridesOnlyWhenAsked) {
    ScopedEnvironment env;
    env.set("HUSHWREN_DEFAULT_SERVER", " https://local.example.com ");
    env.set("HUSHWREN_ROUTE_LIST", "https://entry.example.com; https://old.example.com");
    env.set("HUSHWREN_RETIRED_DEFAULTS", "");
    const BuildSettings local = BuildSettings::load(true);
    EXPECT_EQ(local.defaultServer, QStringLiteral("https://local.example.com"));
    EXPECT_EQ(local.routeList,
              QStringList({QStringLiteral("https://entry.example.com"), QStringLiteral("https://old.example.com")}));
    EXPECT_EQ(local.retiredDefaults, local.routeList);  // empty retired defaults fall back to the route list
    const BuildSettings compiled = BuildSettings::load(false);
    EXPECT_NE(compiled.defaultServer, QStringLiteral("https://local.example.com"));
}

TEST(BuildSettings, StunFallbackUsesPort3478) {
    const struct {
        const char* host;
        const char* url;
    } cases[] = {{"stun.example.org", "stun:stun.example.org:3478"}, {"::1", "stun:[::1]:3478"}, {"", ""}};
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.stunFallback = QString::fromUtf8(c.host);
        EXPECT_EQ(settings.stunFallbackUrl(), QString::fromUtf8(c.url)) << c.host;
    }
}

}  // namespace
}  // namespace hushwren
