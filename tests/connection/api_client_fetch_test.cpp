// ApiClient's unsigned fetches (client policy, health probe), the ICE cache and the signed sockets,
// against the scripted HTTPS server.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "services/connection/network_errors.h"
#include "tests/connection/scripted_https_server.h"
#include "tests/connection/test_support.h"

namespace hushwren {
namespace {

using namespace testing;  // the helpers of tests/connection

TEST(ApiClientPolicy, FetchRulesAndLimits) {
    // Builds a signed-form body of an exact byte size. `frame` is the size with an empty payload,
    // and each padding character adds one byte. For 32768 the payload gets 32768 - frame 'p's, so
    // the body is exactly 32768 bytes.
    const auto policyOfSize = [](std::size_t size) {
        const std::size_t frame = dumpJson({{"payload", ""}, {"signature", "s"}}).size();
        return QByteArray::fromStdString(dumpJson({{"payload", std::string(size - frame, 'p')}, {"signature", "s"}}));
    };
    const QByteArray exactly = policyOfSize(32768);
    ASSERT_EQ(exactly.size(), 32768);
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string error;  // empty: success
        // The HTTP status expected on the ApiException, empty when the case expects none.
        std::optional<int> status;
        // True when the failure must be a FormatError rather than an ApiException.
        bool formatError;
    } cases[] = {
        {"signed form", ScriptedReply::json(200, {{"payload", "p"}, {"signature", "s"}}), "", {}, false},
        {"exactly 32 KiB", [&] { ScriptedReply r = ScriptedReply::text(200, exactly); return r; }(), "", {}, false},
        {"one byte over", ScriptedReply::text(200, exactly + " "), "参与政策响应过大", {}, false},
        {"streamed over",
         [&] {
             // Chunked, so the body carries no declared length and the size limit must still stop
             // it.
             ScriptedReply r = ScriptedReply::text(200, exactly + " ");
             r.chunked = true;
             return r;
         }(),
         "参与政策响应过大", {}, false},
        {"not an object", ScriptedReply::json(200, Json::array({1})), "参与政策格式无效", {}, true},
        {"not JSON", ScriptedReply::text(200, "<html>"), "参与政策格式无效", {}, true},
        {"404", ScriptedReply::json(404, {{"error", {{"code", "not_found"}}}}), "无法获取有效的参与政策", 404, false},
        {"large 500", ScriptedReply::text(500, QByteArray(40000, 'x')), "无法获取有效的参与政策", 500, false},
    };
    for (const auto& c : cases) {
        // A fresh server and client for each case, so each case can expect exactly one request.
        ScriptedHttpsServer server([&](const ScriptedRequest&) { return c.reply; });
        TestClient client(server.url());
        const auto failure = failureOf(client.api->fetchClientPolicy());
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].target, "/client-policy");
        // The policy fetch is unsigned.
        EXPECT_FALSE(server.requests()[0].hasHeader("X-Signature")) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(failure) << c.name << ": " << describe(failure);
            continue;
        }
        if (c.formatError) {
            const auto error = as<FormatError>(failure);
            ASSERT_TRUE(error) << c.name << ": " << describe(failure);
            EXPECT_EQ(std::string(error->what()), c.error) << c.name;
            continue;
        }
        const auto error = as<ApiException>(failure);
        ASSERT_TRUE(error) << c.name << ": " << describe(failure);
        // Besides the sentence, the status carries through: 404 or 500 for the HTTP errors, and
        // empty for the size cases.
        EXPECT_EQ(error->message(), c.error) << c.name;
        EXPECT_EQ(error->status(), c.status) << c.name;
    }
}

TEST(ApiClientHealth, ProbeAnswers) {
    const struct {
        const char* name;
        ScriptedReply reply;
        bool ok;
    } cases[] = {
        {"ok and version 1", ScriptedReply::json(200, {{"ok", true}, {"version", 1}}), true},
        {"no version", ScriptedReply::json(200, {{"ok", true}}), false},
        {"version 2", ScriptedReply::json(200, {{"ok", true}, {"version", 2}}), false},
        {"version 1.0", ScriptedReply::json(200, {{"ok", true}, {"version", 1.0}}), false},
        {"ok as text", ScriptedReply::json(200, {{"ok", "true"}, {"version", 1}}), false},
        {"ok false", ScriptedReply::json(200, {{"ok", false}, {"version", 1}}), false},
        {"status 503", ScriptedReply::json(503, {{"ok", true}, {"version", 1}}), false},
        {"not JSON", ScriptedReply::text(200, "ok"), false},
        {"redirect",
         [] {
             ScriptedReply r;
             r.status = 302;
             r.headers.emplaceBack("Location", "/health2");
             return r;
         }(),
         false},
    };
    for (const auto& c : cases) {
        // /health2 would pass the probe. It is never requested, which shows the 302 is not
        // followed.
        ScriptedHttpsServer server([&](const ScriptedRequest& r) {
            return r.path() == "/health2" ? ScriptedReply::json(200, {{"ok", true}, {"version", 1}}) : c.reply;
        });
        TestClient client(server.url());
        const auto failure = failureOf(client.api->checkHealth());
        EXPECT_EQ(server.count("/health2"), 0) << c.name;
        // Like the policy fetch, the health probe is unsigned.
        EXPECT_FALSE(server.requests()[0].hasHeader("X-Signature")) << c.name;
        if (c.ok) {
            EXPECT_FALSE(failure) << c.name << ": " << describe(failure);
            continue;
        }
        const auto error = as<HttpException>(failure);
        ASSERT_TRUE(error) << c.name << ": " << describe(failure);
        EXPECT_STREQ(error->what(), kHealthCheckFailedMessage);
        (void)failureOf(client.api->checkHealth());
        EXPECT_EQ(*client.selections, 2) << c.name;  // the failed transport was dropped
    }
}

TEST(ApiClientHealth, InjectedClientNeedsOnlyOk) {
    ScriptedHttpsServer server([](const ScriptedRequest& r) {
        // Every path except /health answers with a marker, so the GET below shows which client
        // carried it.
        return r.path() == "/health" ? ScriptedReply::json(200, {{"ok", true}}) : ScriptedReply::json(200, {{"via", "injected"}});
    });
    TestClient client(server.url(), [](ApiClientOptions& o) {
        HttpClientOptions injected;
        injected.trust = testing::testTrust();
        // With an injected HttpClient, an answer of only {"ok": true} is enough, and no transport
        // selection runs, so selections stays 0.
        o.client = std::make_shared<HttpClient>(injected);
    });
    await(client.api->checkHealth());
    EXPECT_EQ(await(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))["via"], "injected");
    EXPECT_EQ(*client.selections, 0);
}

TEST(ApiClientHealth, BoundedBySelectionAndProbe) {
    // The server never answers, so only the client's own bounds can end the check.
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply r;
        r.hold = true;
        return r;
    });
    TestClient client(server.url(), [](ApiClientOptions& o) {
        o.timeouts.firstHealth = std::chrono::milliseconds(300);
        o.timeouts.health = std::chrono::milliseconds(200);
    });
    const auto failure = failureOf(client.api->checkHealth());
    // The check fails with a timeout instead of hanging on the held reply.
    EXPECT_TRUE(as<NetworkTimeoutException>(failure)) << describe(failure);
    // The abandoned probe ends at its own bound, a moment later.
    testing::settle(std::chrono::milliseconds(500));
}

TEST(ApiClientIce, CacheLifeAndOneRequestInFlight) {
    std::int64_t expiresAt = 0;  // 0: no "expiresAt"
    ScriptedHttpsServer server([&](const ScriptedRequest&) {
        Json answer = {{"iceServers", Json::array({{{"urls", "stun:127.0.0.1:3478"}}})}};
        if (expiresAt != 0) answer["expiresAt"] = expiresAt;
        ScriptedReply reply = ScriptedReply::json(200, answer);
        // The 50 ms delay makes the two calls below overlap, so both share one request in flight.
        reply.delay = std::chrono::milliseconds(50);
        return reply;
    });
    TestClient client(server.url());
    auto& clocks = *client.clocks;

    auto first = client.api->iceConfiguration();
    auto second = client.api->iceConfiguration();
    EXPECT_EQ(await(std::move(first)), await(std::move(second)));
    EXPECT_EQ(server.count("/v1/ice"), 1);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].body, "{}");

    // The clock is in milliseconds: at 299 s the cached answer is still used.
    clocks.wall += 299'000;  // without "expiresAt": reused for 300 s
    const Json cached = await(client.api->iceConfiguration());
    EXPECT_EQ(cached, await(client.api->iceConfiguration()));  // reading the cache keeps it
    EXPECT_TRUE(cached.contains("iceServers")) << cached.dump();
    EXPECT_EQ(server.count("/v1/ice"), 1);
    // At exactly 300 s the entry has expired and the next call fetches again.
    clocks.wall += 1'000;
    await(client.api->iceConfiguration());
    EXPECT_EQ(server.count("/v1/ice"), 2);

    // expiresAt is set before the clock jumps 600 s. Each of the next two calls then fetches, and
    // the count goes from 2 to 4.
    expiresAt = clocks.wall + 299'999;  // less than 300 s ahead: never reused
    clocks.wall += 600'000;
    await(client.api->iceConfiguration());
    await(client.api->iceConfiguration());
    EXPECT_EQ(server.count("/v1/ice"), 4);

    expiresAt = clocks.wall + 400'000;
    await(client.api->iceConfiguration());
    // With expiresAt 400 s ahead, the answer is reused after 99 s, while 301 s remain. At 100 s
    // only 300 s remain and the next call fetches. So an answer is reused only while more than 300
    // s remain before expiresAt.
    clocks.wall += 99'000;
    await(client.api->iceConfiguration());
    EXPECT_EQ(server.count("/v1/ice"), 5);
    clocks.wall += 1'000;
    await(client.api->iceConfiguration());
    EXPECT_EQ(server.count("/v1/ice"), 6);

    // A reset forgets the request in flight; its answer is not cached.
    auto pending = client.api->iceConfiguration();
    // The jump puts the cache out of date, so the pending call must reach the server, here as its
    // 7th request.
    clocks.wall += 1'000'000;
    ASSERT_TRUE(testing::runUntil([&] { return server.count("/v1/ice") == 7; }));
    client.api->resetTransport();
    EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(pending))));
    await(client.api->iceConfiguration());
    // The reset answer was not cached, so this call makes an 8th request.
    EXPECT_EQ(server.count("/v1/ice"), 8);
}

// Closes or resets the client just before the n-th queued call to the application object is
// delivered, while the watched operation has not ended. Waiters of an answer are resumed by such
// calls, so stepping n through all of them reaches the moment between an answer settling and its
// waiter resuming.
class InterruptBeforeQueuedCall : public QObject {
public:
    InterruptBeforeQueuedCall(int n, const bool& ended, std::function<void()> interrupt)
        : n_(n), ended_(ended), interrupt_(std::move(interrupt)) {
        // The filter is application-wide. It sees every event sent to any object and acts only on
        // those addressed to the application object.
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~InterruptBeforeQueuedCall() override { QCoreApplication::instance()->removeEventFilter(this); }
    [[nodiscard]] bool interrupted() const { return interrupted_; }

    // Counts only queued-call events (MetaCall) for the application object, and interrupts only at
    // the n-th one and only if the operation has not ended. Returning false lets every event, the
    // n-th one included, be delivered as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall && ++seen_ == n_ &&
            !ended_) {
            interrupted_ = true;
            interrupt_();
        }
        return false;
    }

private:
    int n_;
    int seen_ = 0;
    // A reference, so the bool passed in must outlive the filter. markEnd sets it.
    const bool& ended_;
    std::function<void()> interrupt_;
    bool interrupted_ = false;
};

// Sets `ended` when the coroutine body is left, whether the task returned or threw, because the
// local Mark is destroyed then. After that the filter no longer interrupts.
QCoro::Task<void> markEnd(QCoro::Task<void> task, bool& ended) {
    struct Mark {
        bool& ended;
        ~Mark() { ended = true; }
    } mark{ended};
    co_await std::move(task);
}

TEST(ApiClientGenerations, EndedBetweenAnAnswerAndItsWaiter) {
    ScriptedHttpsServer server([](const ScriptedRequest& r) {
        return r.path() == "/health" ? ScriptedReply::json(200, {{"ok", true}, {"version", 1}})
                                     : ScriptedReply::json(200, {{"iceServers", Json::array()}});
    });
    using Operation = QCoro::Task<void> (*)(ApiClient&);
    const std::pair<const char*, Operation> operations[] = {
        {"checkHealth", [](ApiClient& api) { return api.checkHealth(); }},
        {"iceConfiguration", [](ApiClient& api) -> QCoro::Task<void> { co_await api.iceConfiguration(); }},
    };
    for (const auto& [name, operation] : operations) {
        for (const bool closing : {false, true}) {
            // n counts up through the queued calls. Each run interrupts just before the n-th one,
            // and the loop stops at the first n the operation finishes before reaching.
            int n = 1;
            for (;; ++n) {
                // A fresh client for each n, since the previous run closed or reset its own.
                TestClient client(server.url());
                bool ended = false;
                InterruptBeforeQueuedCall filter(n, ended, [&] {
                    if (closing) {
                        client.api->close();
                    } else {
                        client.api->resetTransport();
                    }
                });
                const auto failure = failureOf(markEnd(operation(*client.api), ended));
                // The filter never fired: the operation ended before the n-th queued call, so it
                // must have succeeded, and larger n would change nothing.
                if (!filter.interrupted()) {
                    EXPECT_FALSE(failure) << name << ": " << describe(failure);
                    break;
                }
                EXPECT_TRUE(as<TransportChangedException>(failure))
                    << name << (closing ? " closed" : " reset") << " before queued call " << n << ": "
                    << describe(failure);
            }
            // n > 1 means at least one run was interrupted and failed as required.
            EXPECT_GT(n, 1) << name << ": the operation waits for at least one queued call";
        }
    }
}

TEST(ApiClientSocket, SignedUpgradeKeepsTheFirstFrames) {
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.webSocket = true;
        reply.frames = {QStringLiteral("{\"type\":\"watch_state\"}"), QStringLiteral("second")};
        return reply;
    });
    TestClient client(server.url());
    for (const auto& [groupId, leaf, target] :
         {std::tuple{QStringLiteral("g1"), "watch", QByteArray("/v1/groups/g1/watch")},
          std::tuple{QStringLiteral("a/b?c"), "socket", QByteArray("/v1/groups/a%2Fb%3Fc/socket")}}) {
        auto socket = await(std::string(leaf) == "watch" ? client.api->watchSocket(groupId) : client.api->socket(groupId));
        ASSERT_TRUE(socket);
        EXPECT_TRUE(socket->isOpen());
        const ScriptedRequest& upgrade = server.requests().back();
        EXPECT_EQ(upgrade.target, target);
        EXPECT_EQ(upgrade.header("Upgrade").toLower(), "websocket");
        // The signed text is rebuilt from the upgrade's own target, timestamp and nonce headers
        // and the hash of an empty body. It is then checked against X-Signature with the
        // identity's public key.
        const std::string text = "vellamor-request-v2\nGET\n" + target.toStdString() + "\n" +
                                 upgrade.header("X-Timestamp").toStdString() + "\n" + upgrade.header("X-Nonce").toStdString() +
                                 "\n" + client.crypto.hash(asBytes("")) + "\n12\n2\n2";
        EXPECT_TRUE(client.crypto.verify(client.identity.publicKey, text, upgrade.header("X-Signature").toStdString()));

        QStringList received;
        QObject::connect(socket.get(), &ServiceSocket::textMessageReceived, [&](const QString& m) { received.append(m); });
        testing::settle(std::chrono::milliseconds(50));  // frames that arrive before start() wait for it
        EXPECT_TRUE(received.isEmpty());
        // Only start() releases the frames, and both arrive in the order sent.
        socket->start();
        ASSERT_TRUE(testing::runUntil([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (QStringList{QStringLiteral("{\"type\":\"watch_state\"}"), QStringLiteral("second")}));
    }
}

TEST(ApiClientSocket, EndedGenerationClosesOpenSockets) {
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.webSocket = true;
        return reply;
    });
    TestClient client(server.url());
    auto socket = await(client.api->watchSocket(QStringLiteral("g")));
    bool ended = false;
    QObject::connect(socket.get(), &ServiceSocket::disconnected, [&] { ended = true; });
    socket->start();
    // Resetting the transport ends the generation that opened the socket, so the open socket must
    // close or disconnect.
    client.api->resetTransport();
    EXPECT_TRUE(testing::runUntil([&] { return ended || !socket->isOpen(); }));
}

TEST(ApiClientSocket, BoundedAndAbandonedOnReset) {
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    // Upgrades are held, so the socket bound of 300 ms decides.
    TestClient client(server.url(), [](ApiClientOptions& o) { o.timeouts.socket = std::chrono::milliseconds(300); });
    const auto failure = failureOf(client.api->watchSocket(QStringLiteral("g")));
    EXPECT_TRUE(as<NetworkTimeoutException>(failure)) << describe(failure);

    // A second upgrade is left waiting until the server has seen it, and then the transport is
    // reset.
    auto waiting = client.api->socket(QStringLiteral("g"));
    ASSERT_TRUE(testing::runUntil([&] { return server.requests().size() == 2; }));
    client.api->resetTransport();
    // The reset settles the waiting call at once, without running the event loop, as a
    // TransportChangedException.
    EXPECT_TRUE(waiting.isReady());
    EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(waiting))));
}

TEST(ApiClientSocket, RefusedUpgradeIsASocketFailure) {
    ScriptedHttpsServer server([](const ScriptedRequest&) { return ScriptedReply::json(401, {{"error", {{"code", "bad_signature"}}}}); });
    TestClient client(server.url());
    const auto failure = failureOf(client.api->watchSocket(QStringLiteral("g")));
    // A 401 refusal of the upgrade surfaces as a socket failure, not as an ApiException with a
    // status.
    EXPECT_TRUE(as<NetworkSocketException>(failure)) << describe(failure);
}

}  // namespace
}  // namespace hushwren
