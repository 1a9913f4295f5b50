// ApiClient against the reference chat service on loopback (started and stopped by process ID):
// signed GET with a query, signed POST, the watch socket's upgrade and first frame, the client
// policy (verified with the service's policy key), the health probe and a refused access code.
#include <gtest/gtest.h>

#include "core/signed_policy.h"
#include "core/random.h"
#include "services/connection/server_address.h"
#include "tests/connection/test_support.h"
#include "tests/support/service_process.h"

namespace hushwren {
namespace {

using namespace testing;  // the helpers of tests/connection

class ApiClientServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = new testing::ServiceProcess();  // initialised and started on 127.0.0.1, a free port
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(service->stop(), 0) << service->logTail();
        delete service;
        service = nullptr;
    }

    // A client of the service that trusts the service's own CA file, as a self-hosted install does.
    std::unique_ptr<ApiClient> client(const QString& code) {
        ApiClientOptions options;
        options.server = normalizeServer(QString::fromStdString(service->url()));
        options.identity = identity;
        options.crypto = crypto;
        options.registrationCode = code;
        TransportSettings settings;
        settings.trust = TransportTrust::fromFile(QString::fromStdString(service->caFile()));
        options.transportSelector = [settings](QString server, ProxyResolver resolver) {
            return selectServiceTransport(std::move(server), std::move(resolver), settings);
        };
        return std::make_unique<ApiClient>(std::move(options));
    }

    static testing::ServiceProcess* service;
    CryptoService crypto;
    Identity identity = crypto.identity();
};

testing::ServiceProcess* ApiClientServiceTest::service = nullptr;

TEST_F(ApiClientServiceTest, SignedRequestsAndTheWatchSocket) {
    auto api = client(QString::fromStdString(service->accessCode()));
    const Json enrolled = await(api->request(
        QStringLiteral("POST"), QStringLiteral("/v1/devices"),
        Json{{"displayName", "临时·ABCDEF"}, {"encryptionPublicKey", crypto.encryptionIdentity().encryptionPublicKey}}));
    EXPECT_EQ(enrolled["deviceId"], identity.deviceId);

    const std::string groupId = uuidV4();
    await(api->request(QStringLiteral("POST"), QStringLiteral("/v1/groups"), Json{{"groupId", groupId}, {"name", "周末"}}));
    const Json page = await(api->request(
        QStringLiteral("GET"), QStringLiteral("/v1/groups/%1/messages?after=0&limit=100").arg(QString::fromStdString(groupId))));
    EXPECT_TRUE(page.is_object()) << page.dump();
    const Json groups = await(api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    EXPECT_NE(groups.dump().find(groupId), std::string::npos) << groups.dump();

    auto watch = await(api->watchSocket(QString::fromStdString(groupId)));
    QStringList frames;
    QObject::connect(watch.get(), &ServiceSocket::textMessageReceived, [&](const QString& m) { frames.append(m); });
    watch->start();
    ASSERT_TRUE(testing::runUntil([&] { return !frames.isEmpty(); }, std::chrono::seconds(5)));
    const auto first = parseJson(frames.first().toStdString());
    ASSERT_TRUE(first && first->is_object());
    EXPECT_EQ((*first)["type"], "watch_state");
    EXPECT_EQ((*first)["requestId"], 0);
    watch->close();
}

TEST_F(ApiClientServiceTest, PolicyAndHealth) {
    auto api = client(QString::fromStdString(service->accessCode()));
    await(api->checkHealth());
    const Json wire = await(api->fetchClientPolicy());
    const SignedPolicy policy = SignedPolicy::verify(wire, crypto, service->policyKey());
    EXPECT_TRUE(policy.policy.isAcceptable());
}

TEST_F(ApiClientServiceTest, RefusedAccessCodeIsAServiceError) {
    auto api = client(QStringLiteral("not-the-code"));
    const auto failure = failureOf(api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    const auto error = as<ApiException>(failure);
    ASSERT_TRUE(error) << describe(failure);
    EXPECT_EQ(error->code(), "invalid_access_code");
    EXPECT_EQ(error->status(), 401);
    // The unsigned policy needs no code.
    (void)await(api->fetchClientPolicy());
}

}  // namespace
}  // namespace hushwren
