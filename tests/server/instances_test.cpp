// Two service instances on one PostgreSQL database, with clients split between them, as behind a
// load balancer: concurrent posts through both get gap-free sequence numbers in one order and a
// message ID keeps its first answer; a request replayed to the other instance is refused; killing
// one instance in the middle of posts loses no post that either instance acknowledged; a change
// through one instance reaches the watch and signaling sockets open on the other, and signals
// cross between members connected to different instances.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <map>
#include <set>

#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

class PostgresInstancesTest : public ServiceTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(postgresUrl.empty()) << "runs under scripts/with-postgres.sh (ctest server_tests_postgresql)";
        ServiceOptions options{{}, postgresSettings(postgresUrl)};
        options.sameKeysAs = service->dataDir();
        other = std::make_unique<ServiceProcess>(std::move(options));
        hb = std::make_unique<Harness>(otherEndpoint());
    }
    void TearDown() override {
        hb.reset();
        if (other && other->running()) {
            EXPECT_EQ(other->stop(), 0) << other->logTail();
        }
        ServiceTest::TearDown();
    }
    [[nodiscard]] Endpoint otherEndpoint() const {
        return Endpoint{other->host(), other->port(), other->caFile(), other->accessCode(), {}};
    }

    // Every entry of the group's log, read through the given harness.
    std::vector<Json> readLog(Harness& harness, const TestDevice& reader, const std::string& groupId) {
        std::vector<Json> entries;
        for (std::int64_t after = 0;;) {
            const auto page = harness.call(reader, "GET", "/v1/groups/" + groupId + "/messages?after=" +
                                                              std::to_string(after) + "&limit=100");
            EXPECT_EQ(page.status, 200) << page.body;
            if (page.status != 200) break;
            for (const auto& message : page.json["messages"]) entries.push_back(message);
            after = page.json["nextCursor"].get<std::int64_t>();
            if (!page.json["hasMore"].get<bool>()) break;
        }
        return entries;
    }

    std::unique_ptr<ServiceProcess> other;  // instance B; `service` is instance A
    std::unique_ptr<Harness> hb;
};

struct Poster {
    std::unique_ptr<TestDevice> device;
    std::vector<Envelope> envelopes;
};

TEST_F(PostgresInstancesTest, ConcurrentPostsThroughBothInstancesGetOneGapFreeOrder) {
    TestDevice owner;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    std::vector<Poster> posters(4);
    for (auto& p : posters) {
        p.device = std::make_unique<TestDevice>();
        admit(owner, *p.device, groupId);
        for (int i = 0; i < 30; ++i) p.envelopes.push_back(seal(*p.device, groupId, key, 1, "m" + std::to_string(i)));
    }

    // Each device posts half of its messages through A and half through B, all at once.
    std::map<std::string, Json> answers;
    std::vector<std::unique_ptr<HttpsClient>> clients;
    int running = 0;
    for (auto& p : posters) {
        for (int half = 0; half < 2; ++half) {
            std::vector<Envelope> mine(p.envelopes.begin() + half * 15, p.envelopes.begin() + (half + 1) * 15);
            clients.push_back(std::make_unique<HttpsClient>(h->io(), h->tls(), half == 0 ? endpoint() : otherEndpoint()));
            ++running;
            asio::co_spawn(h->io(), postUntilRefused(*clients.back(), *p.device, groupId, std::move(mine), answers),
                           [&](std::exception_ptr) { --running; });
        }
    }
    ASSERT_TRUE(h->runUntil([&] { return running == 0; }, std::chrono::seconds(120)));
    clients.clear();
    ASSERT_EQ(answers.size(), 120u) << "every post is answered";

    std::set<std::int64_t> seqs;
    for (const auto& [messageId, answer] : answers) seqs.insert(answer["seq"].get<std::int64_t>());
    ASSERT_EQ(seqs.size(), 120u) << "no sequence number is given twice";
    EXPECT_EQ(*seqs.begin(), 1);
    EXPECT_EQ(*seqs.rbegin(), 120) << "no gap";

    // Both instances read the same log, in the order of the answers.
    for (Harness* harness : {h.get(), hb.get()}) {
        const auto log = readLog(*harness, owner, groupId);
        ASSERT_EQ(log.size(), 120u);
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i]["seq"], static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(answers.at(log[i]["messageId"].get<std::string>())["seq"], log[i]["seq"]);
        }
    }

    // A post repeated through the other instance gets its first answer; a different envelope
    // under a used message ID is refused there too.
    const auto& first = posters[0].envelopes[0];
    const auto again = hb->call(*posters[0].device, "POST", "/v1/groups/" + groupId + "/messages", first.toJson());
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json["seq"], answers.at(first.messageId)["seq"]);
    EXPECT_EQ(again.json["storedAt"], answers.at(first.messageId)["storedAt"]);
    const auto& device = *posters[0].device;
    const auto conflicting = device.crypto().encrypt(groupId, key, device.identity(), 1, first.messageId,
                                                     std::nullopt, "临时·ABCDEF", "other text");
    EXPECT_EQ(hb->call(device, "POST", "/v1/groups/" + groupId + "/messages", conflicting.toJson()).code(),
              "message_id_conflict");
}

asio::awaitable<void> create(HttpsClient& client, const TestDevice& owner, std::string groupId,
                             std::vector<Reply>& replies) {
    auto creating = client.call(owner, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "Team"}});
    replies.push_back(co_await std::move(creating));
}

// A client whose answer was lost retries through the load balancer while its first request is
// still running on the other instance: both insert the same group, and the one that loses the race
// answers as a retry is answered (the same group back), never with an error of its own.
TEST_F(PostgresInstancesTest, TheSameCreationThroughBothInstancesAtOnceGetsOneAnswer) {
    TestDevice owner;
    enroll(owner);
    std::vector<std::unique_ptr<HttpsClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<HttpsClient>(h->io(), h->tls(), i % 2 == 0 ? endpoint() : otherEndpoint()));
        h->run(clients.back()->send("GET", "/health", "", {}));
    }
    for (int round = 0; round < 8; ++round) {
        const std::string groupId = uuidV4();
        std::vector<Reply> replies;
        for (auto& client : clients) asio::co_spawn(h->io(), create(*client, owner, groupId, replies), asio::detached);
        ASSERT_TRUE(h->runUntil([&] { return replies.size() == clients.size(); }, std::chrono::seconds(30)));
        for (const auto& reply : replies) {
            EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.body;
            EXPECT_EQ(reply.json["groupId"], groupId);
        }
    }
}

TEST_F(PostgresInstancesTest, ARequestReplayedToTheOtherInstanceIsRefused) {
    TestDevice device;
    const auto headers = device.sign("GET", "/v1/groups", "", service->accessCode());
    EXPECT_EQ(h->send("GET", "/v1/groups", "", headers).status, 200);
    const auto replay = hb->send("GET", "/v1/groups", "", headers);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.code(), "replayed_request");
}

TEST_F(PostgresInstancesTest, KillingOneInstanceUnderLoadLosesNoAcknowledgedPost) {
    TestDevice owner;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    std::vector<Poster> posters(4);
    std::map<std::string, Json> answers;
    std::vector<std::unique_ptr<HttpsClient>> clients;
    int running = 0;
    for (std::size_t i = 0; i < posters.size(); ++i) {
        auto& p = posters[i];
        p.device = std::make_unique<TestDevice>();
        admit(owner, *p.device, groupId);
        for (int n = 0; n < 40; ++n) p.envelopes.push_back(seal(*p.device, groupId, key, 1, "m" + std::to_string(n)));
        clients.push_back(std::make_unique<HttpsClient>(h->io(), h->tls(), i % 2 == 0 ? endpoint() : otherEndpoint()));
    }
    for (std::size_t i = 0; i < posters.size(); ++i) {
        ++running;
        asio::co_spawn(h->io(), postUntilRefused(*clients[i], *posters[i].device, groupId, posters[i].envelopes, answers),
                       [&](std::exception_ptr) { --running; });
    }
    ASSERT_TRUE(h->runUntil([&] { return answers.size() >= 40; }, std::chrono::seconds(60)));
    service->signal(SIGKILL);
    ASSERT_TRUE(h->runUntil([&] { return running == 0; }, std::chrono::seconds(120)));
    clients.clear();
    service->stop();

    const auto log = readLog(*hb, owner, groupId);
    std::map<std::string, Json> stored;
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["seq"], static_cast<std::int64_t>(i + 1)) << "no gap";
        stored[log[i]["messageId"].get<std::string>()] = log[i];
    }
    for (const auto& [messageId, answer] : answers) {
        const auto it = stored.find(messageId);
        ASSERT_NE(it, stored.end()) << "acknowledged post " << messageId << " was lost";
        EXPECT_EQ(it->second["seq"], answer["seq"]);
    }
    EXPECT_GE(answers.size(), 80u) << "the posts through the surviving instance all went through";
}

TEST_F(PostgresInstancesTest, ChangesThroughOneInstanceReachTheSocketsOnTheOther) {
    TestDevice owner, guest;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const std::string base = "/v1/groups/" + groupId;
    const auto watch = hb->openSocket(owner, base + "/watch");
    ASSERT_TRUE(hb->nextFrameOfType(*watch, "watch_state"));
    const auto signaling = hb->openSocket(owner, base + "/socket");
    const auto guestWatch = hb->openSocket(guest, base + "/watch");
    ASSERT_TRUE(hb->nextFrameOfType(*guestWatch, "watch_state"));
    hb->framesWithin(*watch, std::chrono::milliseconds(300));  // presence of the guest
    hb->framesWithin(*signaling, std::chrono::milliseconds(300));

    ASSERT_EQ(post(guest, groupId, seal(guest, groupId, key, 1)).status, 200);  // through instance A
    EXPECT_TRUE(hb->nextFrameOfType(*watch, "watch_changed")) << "a post through A wakes a watch on B";
    EXPECT_TRUE(hb->nextFrameOfType(*signaling, "message_available"));

    ASSERT_EQ(leave(guest, groupId, uuidV4()).status, 200);
    EXPECT_TRUE(hb->nextFrameOfType(*guestWatch, "group_left")) << "a departure through A ends the sockets on B";
    EXPECT_TRUE(hb->waitClosed(*guestWatch));
    EXPECT_TRUE(hb->nextFrameOfType(*signaling, "members_changed"));
}

TEST_F(PostgresInstancesTest, SignalsReachAMemberConnectedToTheOtherInstance) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const std::string path = "/v1/groups/" + groupId + "/socket";
    const auto a = h->openSocket(owner, path);   // instance A
    const auto b = hb->openSocket(guest, path);  // instance B
    ASSERT_TRUE(h->nextFrameOfType(*a, "peers"));
    ASSERT_TRUE(hb->nextFrameOfType(*b, "peers"));

    const Json offer{{"kind", "offer"}, {"sdp", "v=0"}};
    h->sendFrame(*a, Json{{"type", "signal"}, {"to", guest.deviceId()}, {"signal", offer}});
    const auto relayed = hb->nextFrameOfType(*b, "signal");
    ASSERT_TRUE(relayed) << "the offer crosses from A to B";
    EXPECT_EQ((*relayed)["from"], owner.deviceId());
    EXPECT_EQ((*relayed)["signal"], offer);

    const Json answer{{"kind", "answer"}, {"sdp", "v=0"}};
    hb->sendFrame(*b, Json{{"type", "signal"}, {"to", owner.deviceId()}, {"signal", answer}});
    const auto back = h->nextFrameOfType(*a, "signal");
    ASSERT_TRUE(back) << "the answer crosses from B to A";
    EXPECT_EQ((*back)["from"], guest.deviceId());
    EXPECT_EQ((*back)["signal"], answer);
}

}  // namespace
}  // namespace hushwren::testing
