// Service transports: the extra trusted authority, proxies, the health probe and the route race
// for the retired default address.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/errors.h"
#include "services/connection/network_errors.h"
#include "services/connection/transport_selection.h"
#include "tests/connection/connect_proxy.h"
#include "tests/connection/scripted_https_server.h"
#include "tests/connection/test_support.h"

namespace hushwren {
namespace {

using namespace testing;  // the helpers of tests/connection

ScriptedReply healthy(const ScriptedRequest&) { return ScriptedReply::json(200, {{"ok", true}, {"version", 1}}); }

// An address on loopback where nothing listens (a listener that was closed again).
QString deadAddress() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

TEST(ServiceTransport, TrustsTheExtraAuthorityOnly) {
    ScriptedHttpsServer server(healthy);
    auto untrusted = std::make_shared<ServiceTransport>(server.url(), QStringLiteral("DIRECT"), TransportTrust{});
    const auto failure = failureOf(untrusted->checkHealth());
    EXPECT_TRUE(as<NetworkSocketException>(failure)) << describe(failure);

    const TransportTrust fromFile = TransportTrust::fromFile(testing::TestCertificates::get().authorityFile);
    ASSERT_EQ(fromFile.extraCaCertificates.size(), 1);
    auto trusted = std::make_shared<ServiceTransport>(server.url(), QStringLiteral("DIRECT"), fromFile);
    await(trusted->checkHealth());

    QTemporaryDir directory;
    QFile junk(directory.filePath(QStringLiteral("junk.pem")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a certificate");
    junk.close();
    EXPECT_THROW(TransportTrust::fromFile(junk.fileName()), StateError);
    EXPECT_THROW(TransportTrust::fromFile(directory.filePath(QStringLiteral("missing.pem"))), StateError);
}

TEST(ServiceTransport, ProxyTextIsUsedForRequestsAndSockets) {
    ScriptedHttpsServer server([](const ScriptedRequest& r) {
        if (r.path() == "/v1/groups/g/watch") {
            ScriptedReply reply;
            reply.webSocket = true;
            return reply;
        }
        return healthy(r);
    });
    testing::ConnectProxy proxy(server.port());
    testing::TestClient client(server.url(), [&](ApiClientOptions& o) {
        o.proxyResolver = [&proxy](const QString&) -> std::optional<QString> { return proxy.proxyText(); };
    });
    await(client.api->checkHealth());
    auto socket = await(client.api->watchSocket(QStringLiteral("g")));
    EXPECT_TRUE(socket->isOpen());
    ASSERT_EQ(proxy.targets().size(), 2);
    EXPECT_EQ(proxy.targets()[0], "CONNECT 127.0.0.1:" + QByteArray::number(server.port()) + " HTTP/1.1");

    // A transport closes what is under way and refuses new exchanges.
    auto transport = std::make_shared<ServiceTransport>(server.url(), proxy.proxyText(), testing::testTrust());
    transport->close();
    EXPECT_TRUE(transport->closed());
    EXPECT_TRUE(as<NetworkSocketException>(failureOf(transport->checkHealth())));
}

struct RouteCase {
    const char* name;
    bool entryUp;
    bool retiredUp;
    std::chrono::milliseconds entryDelay{0};
    std::chrono::milliseconds retiredDelay{0};
    std::optional<QString> resolved;  // "proxy": the test proxy
    const char* winner;               // "entry", "retired", "proxy" or the failure message
};

TEST(SelectServiceTransport, RouteRaceForTheRetiredDefault) {
    using namespace std::chrono_literals;
    const RouteCase cases[] = {
        {"both up, entry faster", true, true, 0ms, 1000ms, std::nullopt, "entry"},
        {"both up, retired faster", true, true, 1000ms, 0ms, std::nullopt, "retired"},
        {"entry down", false, true, 0ms, 0ms, std::nullopt, "retired"},
        {"retired down", true, false, 0ms, 0ms, std::nullopt, "entry"},
        {"both down, no proxy", false, false, 0ms, 0ms, std::nullopt, kServiceUnreachableMessage},
        {"both down, resolver says direct", false, false, 0ms, 0ms, QStringLiteral("DIRECT"), kServiceUnreachableMessage},
        {"both down, proxy configured", false, false, 0ms, 0ms, QStringLiteral("proxy"), "proxy"},
    };
    for (const auto& c : cases) {
        ScriptedHttpsServer entry([&](const ScriptedRequest& r) {
            ScriptedReply reply = healthy(r);
            reply.delay = c.entryDelay;
            return reply;
        });
        ScriptedHttpsServer retired([&](const ScriptedRequest& r) {
            ScriptedReply reply = healthy(r);
            reply.delay = c.retiredDelay;
            return reply;
        });
        ScriptedHttpsServer behindProxy(healthy);
        testing::ConnectProxy proxy(behindProxy.port());
        const QString entryUrl = c.entryUp ? entry.url() : deadAddress();
        const QString retiredUrl = c.retiredUp ? retired.url() : deadAddress();

        TransportSettings settings{{entryUrl, retiredUrl}, testing::testTrust(), std::chrono::milliseconds(2000)};
        const ProxyResolver resolver = [&](const QString& address) -> std::optional<QString> {
            EXPECT_EQ(address, retiredUrl);
            if (c.resolved == QStringLiteral("proxy")) return proxy.proxyText();
            return c.resolved;
        };
        std::shared_ptr<ServiceTransport> transport;
        std::exception_ptr failure;
        try {
            transport = await(selectServiceTransport(retiredUrl, resolver, settings));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::string winner = c.winner;
        if (winner == "entry" || winner == "retired" || winner == "proxy") {
            ASSERT_TRUE(transport) << c.name << ": " << describe(failure);
            EXPECT_FALSE(transport->closed()) << c.name;
            EXPECT_EQ(transport->baseUrl(), winner == "entry" ? entryUrl : retiredUrl) << c.name;
            if (winner == "proxy") {
                EXPECT_EQ(proxy.targets().size(), 1) << c.name;
            }
            await(transport->checkHealth());
        } else {
            const auto error = as<NetworkSocketException>(failure);
            ASSERT_TRUE(error) << c.name << ": " << describe(failure);
            EXPECT_EQ(std::string(error->what()), winner) << c.name;
        }
        testing::settle(std::chrono::milliseconds(400));  // a late probe closes its own transport
    }
}

TEST(SelectServiceTransport, OtherServersAreUsedDirectlyWithoutAProbe) {
    ScriptedHttpsServer server(healthy);
    TransportSettings settings{{QStringLiteral("https://entry.example.com"), QStringLiteral("https://old.example.com")},
                               testing::testTrust(), std::chrono::milliseconds(2000)};
    std::optional<QString> asked;
    auto transport = await(selectServiceTransport(
        server.url(), [&](const QString& address) { asked = address; return std::optional<QString>(); }, settings));
    EXPECT_EQ(transport->baseUrl(), server.url());
    EXPECT_EQ(asked, server.url());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace hushwren
