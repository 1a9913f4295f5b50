/*
 * Implements the fixture of the service tests. The constructor picks the storage, starts a service
 * process on it and connects a harness to that process. Every protocol helper builds its JSON body
 * and goes through `call`, which signs it with the device's keys over the harness. `admit` chains
 * `enroll`, `createInvite` and `join` in that order. `TearDown` and `restartService` drop the
 * harness before they stop the process. `postUntilRefused` is a coroutine that several clients can
 * run at once on the harness's I/O context.
 */
#include "tests/server/service_fixture.h"


#include <chrono>
#include <cstdlib>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/group_key_wrapping.h"
#include "core/primitives.h"
#include "core/random.h"

namespace hushwren::testing {

// `groupId` and `envelopes` are taken by value so that they live in the coroutine frame across
// each suspension. The caller moves its vector in and can drop its own copy. An answer is recorded
// only after a 200, and the first refusal ends the loop. An exception from the connection is
// caught here, so the completion handler always sees the coroutine end without an error.
asio::awaitable<void> postUntilRefused(HttpsClient& client, const TestDevice& device, std::string groupId,
                                       std::vector<Envelope> envelopes, std::map<std::string, Json>& answers) {
    try {
        const std::string target = "/v1/groups/" + groupId + "/messages";
        const SigningOptions options;
        for (const auto& envelope : envelopes) {
            // Made before the co_await: g++ 12 destroys temporaries of a co_await expression wrongly.
            auto posting = client.call(device, "POST", target, envelope.toJson(), options);
            const auto reply = co_await std::move(posting);
            if (reply.status != 200) co_return;
            answers[envelope.messageId] = reply.json;
        }
    } catch (const std::exception&) {
        // The service was killed.
    }
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// With an empty URL the options come back untouched. Otherwise the PostgreSQL settings are
// appended after any settings the test gave.
ServiceOptions onTestStorage(ServiceOptions options, const std::string& postgresUrl) {
    if (!postgresUrl.empty()) {
        for (auto& setting : postgresSettings(postgresUrl)) options.settings.push_back(std::move(setting));
    }
    return options;
}

}  // namespace

// The members start in the order the header declares them: `postgresUrl`, `service`, `h`.
// `service` reads `postgresUrl`, and `h` reads `service` through `endpoint()`, so reordering those
// fields would break this. A fresh database is made only when the run has PostgreSQL and the
// storage is `ofTheRun`. `Storage::sqlite` always leaves the URL empty.
ServiceTest::ServiceTest(ServiceOptions options, Storage storage)
    : postgresUrl(testPostgres() && storage == Storage::ofTheRun ? freshPostgresDatabase() : std::string()),
      service(std::make_unique<ServiceProcess>(onTestStorage(std::move(options), postgresUrl))),
      h(std::make_unique<Harness>(endpoint())) {}

// The harness goes first, so its connections are closed before the process is asked to stop. A
// test that already stopped the service is skipped here.
void ServiceTest::TearDown() {
    h.reset();
    if (service->running()) {
        EXPECT_EQ(service->stop(), 0) << service->logTail();
    }
}

Endpoint ServiceTest::endpoint() const {
    return Endpoint{service->host(), service->port(), service->caFile(), service->accessCode(), {}};
}

// `endpoint()` is read again after `start()`, because the restarted process listens on a new port.
void ServiceTest::restartService() {
    h.reset();
    EXPECT_EQ(service->stop(), 0) << service->logTail();
    service->start();
    h = std::make_unique<Harness>(endpoint());
}

void ServiceTest::enroll(const TestDevice& device, const std::string& name) {
    const auto reply = call(device, "POST", "/v1/devices",
                            Json{{"displayName", name}, {"encryptionPublicKey", device.encryption().encryptionPublicKey}});
    ASSERT_EQ(reply.status, 200) << reply.body;
}

std::string ServiceTest::createGroup(const TestDevice& owner, const std::string& name) {
    enroll(owner);
    const std::string groupId = uuidV4();
    const auto reply = call(owner, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", name}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return groupId;
}

// Only the SHA-256 of the 32 random secret bytes reaches the service. The plain secret stays in
// the returned value for a later `join`. With the default lifetime of 86400000 ms, the invite
// expires 24 hours after `wallClockMs()`.
ServiceTest::InviteSecret ServiceTest::createInvite(const TestDevice& member, const std::string& groupId,
                                                    std::int64_t keyEpoch, std::int64_t maxUses,
                                                    std::int64_t lifetimeMs) {
    InviteSecret invite{uuidV4(), b64(randomBytes(32)), wallClockMs() + lifetimeMs};
    const auto reply = call(member, "POST", "/v1/groups/" + groupId + "/invites",
                            Json{{"inviteId", invite.inviteId},
                                 {"secretHash", b64(sha256(unb64(invite.secret)))},
                                 {"expiresAt", invite.expiresAt},
                                 {"maxUses", maxUses},
                                 {"keyEpoch", keyEpoch}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return invite;
}

Reply ServiceTest::join(const TestDevice& device, const std::string& groupId, const InviteSecret& invite,
                        std::int64_t keyEpoch) {
    return call(device, "POST", "/v1/groups/" + groupId + "/join",
                Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", keyEpoch}});
}

// Every device admitted this way is enrolled under the same display name.
void ServiceTest::admit(const TestDevice& member, const TestDevice& device, const std::string& groupId,
                        std::int64_t keyEpoch) {
    enroll(device, "临时·GUEST1");
    const auto invite = createInvite(member, groupId, keyEpoch);
    const auto reply = join(device, groupId, invite, keyEpoch);
    ASSERT_EQ(reply.status, 200) << reply.body;
}

Reply ServiceTest::leave(const TestDevice& device, const std::string& groupId, const std::string& leaveId) {
    return call(device, "POST", "/v1/groups/" + groupId + "/leave", Json{{"leaveId", leaveId}});
}

// Each call draws a new `uuidV4()` for the envelope, so two seals of the same text are two
// messages. Only re-posting the same `Envelope` repeats a message.
Envelope ServiceTest::seal(const TestDevice& sender, const std::string& groupId, const Bytes& key,
                           std::int64_t keyEpoch, const std::string& text) {
    return sender.crypto().encrypt(groupId, key, sender.identity(), keyEpoch, uuidV4(), std::nullopt, "临时·ABCDEF",
                                   text);
}

Reply ServiceTest::post(const TestDevice& device, const std::string& groupId, const Envelope& envelope) {
    return call(device, "POST", "/v1/groups/" + groupId + "/messages", envelope.toJson());
}

// One wrapped key is produced per listed recipient. The owner gets one only if it is in
// `recipients` too.
Json ServiceTest::wrapFor(const TestDevice& owner, const std::string& groupId, const Bytes& key,
                          std::int64_t keyEpoch, const std::vector<const TestDevice*>& recipients) {
    Json list = Json::array();
    for (const auto* recipient : recipients) {
        list.push_back(wrapGroupKey(owner.crypto(), groupId, key, keyEpoch, recipient->deviceId(),
                                    recipient->encryption().encryptionPublicKey, owner.identity())
                           .toJson());
    }
    return list;
}

}  // namespace hushwren::testing
