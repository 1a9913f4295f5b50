// Watches against the reference chat service on loopback (started and stopped by process ID): the
// first state, a post that signals a change and the state that follows, the end of a watch when
// its device leaves, and the service's quota backoff stretching every reconnect.
#include <gtest/gtest.h>

#include <QDateTime>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/primitives.h"
#include "core/random.h"
#include "services/connection/server_address.h"
#include "services/connection/service_errors.h"
#include "services/connection/transport_selection.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "tests/support/service_process.h"
#include "tests/watch/watch_fixture.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::runUntil;
using testing::WatchUnderTest;

// One device of the test with its own client of the service.
struct Device {
    // identity is initialized from crypto, so it must be declared after crypto. api stays null
    // until the fixture's device() sets it.
    CryptoService crypto;
    Identity identity = crypto.identity();
    std::unique_ptr<ApiClient> api;

    // Runs one request to completion on the event loop and returns its JSON. Errors are thrown to
    // the caller, which the quota test relies on to catch StorageQuotaException.
    Json call(const char* method, const QString& path, std::optional<Json> body = std::nullopt) {
        return await(api->request(QString::fromLatin1(method), path, std::move(body)));
    }
    // Registers the device with its display name and public encryption key. The registration code
    // comes from the client's options.
    void enroll() {
        call("POST", QStringLiteral("/v1/devices"),
             Json{{"displayName", "临时·ABCDEF"}, {"encryptionPublicKey", crypto.encryptionIdentity().encryptionPublicKey}});
    }
    // Creates a group under a fresh random ID and returns that ID. Each call spends one write,
    // which the quota test uses to exhaust the quota.
    std::string createGroup() {
        const std::string groupId = uuidV4();
        call("POST", QStringLiteral("/v1/groups"), Json{{"groupId", groupId}, {"name", "周末"}});
        return groupId;
    }
};

// For example, leaf "join" gives /v1/groups/<groupId>/join.
QString groupPath(const std::string& groupId, const char* leaf) {
    return QStringLiteral("/v1/groups/%1/%2").arg(QString::fromStdString(groupId), QLatin1String(leaf));
}

class GroupWatchService : public ::testing::Test {
protected:
    // One service process serves the whole suite. Its quota allows six writes per device per day,
    // so the quota test can exhaust it within ten group creations.
    static void SetUpTestSuite() {
        testing::ServiceOptions options;
        options.settings = {"quotas.writesPerDevicePerDay=6"};
        service = new testing::ServiceProcess(options);
    }
    static void TearDownTestSuite() {
        // A nonzero exit status fails the suite and prints the end of the service's log.
        EXPECT_EQ(service->stop(), 0) << service->logTail();
        delete service;
        service = nullptr;
    }

    // An enrolled device. With frozen clocks its quota backoff never runs down during the test.
    static std::unique_ptr<Device> device(bool frozenClocks = false) {
        auto d = std::make_unique<Device>();
        ApiClientOptions options;
        options.server = normalizeServer(QString::fromStdString(service->url()));
        options.identity = d->identity;
        options.crypto = d->crypto;
        options.registrationCode = QString::fromStdString(service->accessCode());
        TransportSettings settings;
        // The client trusts the service's CA file and uses the normal transport selection, unlike
        // the direct client used in the scripted tests.
        settings.trust = TransportTrust::fromFile(QString::fromStdString(service->caFile()));
        options.transportSelector = [settings](QString server, ProxyResolver resolver) {
            return selectServiceTransport(std::move(server), std::move(resolver), settings);
        };
        if (frozenClocks) {
            const std::int64_t wall = QDateTime::currentMSecsSinceEpoch();
            // Both clocks return fixed values: elapsed time is pinned and the wall clock is read
            // once. No time seems to pass for the client, so its quota backoff does not shrink.
            options.elapsedMilliseconds = []() -> std::optional<std::int64_t> { return 1'000'000; };
            options.wallClock = [wall] { return wall; };
        }
        d->api = std::make_unique<ApiClient>(std::move(options));
        d->enroll();
        return d;
    }

    static testing::ServiceProcess* service;
};

// Null outside the suite's lifetime.
testing::ServiceProcess* GroupWatchService::service = nullptr;

TEST_F(GroupWatchService, APostSignalsAChangeAndTheNextStateCarriesIt) {
    auto owner = device();
    const std::string groupId = owner->createGroup();
    // Presence keys its leases by server address and group ID joined with '|'. The server address
    // is read here because owner's api is moved into the subject on the next line.
    const std::string storageId = owner->api->server().toStdString() + "|" + groupId;
    WatchUnderTest subject(std::move(owner->api), groupId);

    subject.watch->start();
    ASSERT_TRUE(runUntil([&] { return subject.states() == 1; })) << service->logTail();
    const Json& first = subject.record->states[0];
    EXPECT_EQ(first["groupId"], groupId);
    EXPECT_EQ(first["lastSeq"], 0);
    EXPECT_EQ(first["onlineCount"], 1) << "the watch itself is online";
    EXPECT_TRUE(subject.watch->healthy());

    // The controller hands watch states to presence without replacing other spaces' leases.
    subject.presence.accept({{storageId, first}}, false, subject.record->sentAt[0]);
    EXPECT_EQ(subject.presence.countFor(storageId), 1);

    // The envelope is posted through the watch's own client, since owner's api has been moved.
    const Bytes key = randomBytes(32);
    const Envelope envelope = owner->crypto.encrypt(groupId, key, owner->identity, 1, uuidV4(), std::nullopt,
                                                    "临时·ABCDEF", "你好");
    const Json posted = await(subject.api->request(QStringLiteral("POST"), groupPath(groupId, "messages"), envelope.toJson()));
    EXPECT_EQ(posted["seq"], 1);

    // "watch_changed", a poll (no sooner than 3 s after the connect) and its state.
    ASSERT_TRUE(runUntil([&] { return subject.states() == 2; }, 15s));
    EXPECT_EQ(subject.record->states[1]["lastSeq"], 1);
    EXPECT_GT(subject.record->sentAt[1], subject.record->sentAt[0]);
    EXPECT_TRUE(subject.watch->healthy());
    EXPECT_EQ(subject.losses(), 0u);
    subject.watch->stop();
    EXPECT_FALSE(subject.watch->healthy());
}

TEST_F(GroupWatchService, LeavingTheGroupEndsTheWatchWithGroupLeft) {
    auto owner = device();
    const std::string groupId = owner->createGroup();
    const Bytes secret = randomBytes(32);
    const std::string inviteId = uuidV4();
    owner->call("POST", groupPath(groupId, "invites"),
                Json{{"inviteId", inviteId},
                     {"secretHash", b64(sha256(secret))},
                     {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 86'400'000},
                     {"maxUses", 5},
                     {"keyEpoch", 1}});
    auto guest = device();
    // The guest joins with the plain secret whose SHA-256 the owner registered with the invite.
    guest->call("POST", groupPath(groupId, "join"), Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", 1}});

    WatchUnderTest subject(std::move(guest->api), groupId);
    subject.watch->start();
    ASSERT_TRUE(runUntil([&] { return subject.states() == 1; })) << service->logTail();

    // The leave goes through the same client the watch uses. The service then ends the watch with
    // a group_left message.
    await(subject.api->request(QStringLiteral("POST"), groupPath(groupId, "leave"), Json{{"leaveId", uuidV4()}}));
    ASSERT_TRUE(runUntil([&] { return subject.losses() == 1; }));
    EXPECT_EQ(subject.record->losses[0], "group_left");
    EXPECT_FALSE(subject.watch->healthy());
}

TEST_F(GroupWatchService, TheQuotaBackoffStretchesEveryRetry) {
    auto spender = device(true);
    const std::string groupId = spender->createGroup();
    bool spent = false;
    // At most ten attempts. Under the six-write quota the exception should come well before the
    // tenth.
    for (int write = 0; write < 10 && !spent; ++write) {
        try {
            spender->createGroup();
        } catch (const StorageQuotaException&) {
            spent = true;
        }
    }
    ASSERT_TRUE(spent);
    // quotaRetryAfter is the backoff the client holds after the quota exception. With frozen
    // clocks it stays fixed while the loop runs.
    const auto quota = spender->api->quotaRetryAfter();
    ASSERT_GT(quota, 0ms);

    WatchUnderTest subject(std::move(spender->api), groupId);
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        subject.watch->start();  // fails at once: no socket is attempted during the backoff
        ASSERT_TRUE(runUntil([&] { return subject.losses() == attempt; }));
        // The exponential step is 2 s, 4 s and 8 s for attempts 1 to 3, and the retry delay is the
        // larger of that step and the quota. A 5 s quota, for example, would give 5 s, 5 s and 8
        // s.
        const std::chrono::milliseconds backoff = 2s * (1 << (attempt - 1));
        EXPECT_EQ(subject.watch->retryDelay(), std::max(backoff, quota)) << attempt;
    }
    EXPECT_EQ(subject.states(), 0u);
}

}  // namespace
}  // namespace hushwren
