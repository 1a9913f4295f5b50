// ApiClient's signed requests against the scripted HTTPS server: signing, answer decoding and the
// error mapping, the quota backoff on two clocks, upgrade demands, size limits, redirects, the
// request bound and transport generations.
#include <QRegularExpression>
#include <QDateTime>

#include <gtest/gtest.h>

#include "services/connection/network_errors.h"
#include "tests/connection/scripted_https_server.h"
#include "tests/connection/test_support.h"

namespace hushwren {
namespace {

using namespace testing;  // the helpers of tests/connection

// The request carries the device's headers and a signature that verifies over exactly what was sent.
void expectSigned(const ScriptedRequest& request, const TestClient& client, const QByteArray& method,
                  const QByteArray& target, const QByteArray& body) {
    // The fixed values 12, 2 and 2 expected in the build, protocol and privacy-epoch headers also
    // appear as the last three lines of the signed text rebuilt below, so changing the client's
    // build or protocol numbers means changing both places.
    EXPECT_EQ(request.method, method);
    EXPECT_EQ(request.target, target);
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Device-Key").toStdString(), client.identity.publicKey);
    EXPECT_EQ(request.header("X-Client-Build"), "12");
    EXPECT_EQ(request.header("X-Protocol-Version"), "2");
    EXPECT_EQ(request.header("X-Privacy-Epoch"), "2");
    // The nonce must be a lowercase version-4 UUID: the third group starts with 4 and the fourth
    // group starts with 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(QString::fromLatin1(request.header("X-Nonce")))
                    .hasMatch());
    // The timestamp is milliseconds since the epoch and must lie within 60 000 ms of this
    // process's current time, on either side.
    EXPECT_LT(std::abs(request.header("X-Timestamp").toLongLong() - QDateTime::currentMSecsSinceEpoch()), 60000);
    // The text is rebuilt from the headers and body the server actually received: a fixed prefix
    // line, the method, the target with its query, the timestamp, the nonce, the hash of the exact
    // body bytes, then build, protocol and epoch, joined by newlines with no trailing one. For a
    // GET the hash covers zero bytes. Any header or body byte altered on the way makes the check
    // below fail.
    const std::string text = "vellamor-request-v2\n" + method.toStdString() + "\n" + target.toStdString() + "\n" +
                             request.header("X-Timestamp").toStdString() + "\n" + request.header("X-Nonce").toStdString() +
                             "\n" + client.crypto.hash(asBytes(body.toStdString())) + "\n12\n2\n2";
    // Verification uses the device's public key, so it passes only if the client signed exactly
    // this text with the matching identity.
    EXPECT_TRUE(client.crypto.verify(client.identity.publicKey, text, request.header("X-Signature").toStdString()));
}

// The query string must reach the server unchanged and be covered by the signature. A POST body
// must be signed byte for byte. The access-code header appears only when a code is configured.
TEST(ApiClientRequest, SignsGetWithQueryAndPostWithBody) {
    ScriptedHttpsServer server([](const ScriptedRequest& r) {
        // Echoing the target lets the test see what path the server received. Answering POST with
        // 201 shows that a success status other than 200 is still decoded as JSON.
        return ScriptedReply::json(r.method == "POST" ? 201 : 200, Json{{"ok", true}, {"echo", r.target.toStdString()}});
    });
    TestClient client(server.url());
    const Json page = await(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups/g1/messages?after=5&limit=100")));
    EXPECT_EQ(page["echo"], "/v1/groups/g1/messages?after=5&limit=100");
    ASSERT_EQ(server.requests().size(), 1u);
    expectSigned(server.requests()[0], client, "GET", "/v1/groups/g1/messages?after=5&limit=100", "");
    // Without a registration code the header is left out entirely rather than sent empty.
    EXPECT_FALSE(server.requests()[0].hasHeader("X-Registration-Code"));

    // This client shares the server with the first one, so its request is the second one recorded.
    TestClient coded(server.url(), [](ApiClientOptions& o) { o.registrationCode = QStringLiteral("access-code-1"); });
    const Json body = {{"groupId", "5d7f0c1e-0000-4000-8000-000000000001"}, {"name", "周末 ☕"}};
    await(coded.api->request(QStringLiteral("POST"), QStringLiteral("/v1/groups"), body));
    ASSERT_EQ(server.requests().size(), 2u);
    // The expected body is dumpJson(body), so the client must serialise with that same form. The
    // non-ASCII group name checks that multibyte UTF-8 is hashed exactly as sent.
    expectSigned(server.requests()[1], coded, "POST", "/v1/groups", QByteArray::fromStdString(dumpJson(body)));
    EXPECT_EQ(server.requests()[1].header("X-Registration-Code"), "access-code-1");

    // signedHeaders can be called without sending anything. Its order is fixed, with the optional
    // registration code after the signature.
    const HttpHeaders headers = coded.api->signedHeaders(QStringLiteral("DELETE"), QStringLiteral("/x"), "");
    QList<QByteArray> names;
    for (const auto& [name, value] : headers) names.append(name);
    // Index 3 in this order is X-Nonce, which the next check relies on.
    EXPECT_EQ(names, (QList<QByteArray>{"Content-Type", "X-Device-Key", "X-Timestamp", "X-Nonce", "X-Client-Build",
                                        "X-Protocol-Version", "X-Privacy-Epoch", "X-Signature", "X-Registration-Code"}));
    // Two calls with identical inputs must get different nonces, so no two signatures repeat.
    EXPECT_NE(headers[3].second, coded.api->signedHeaders(QStringLiteral("DELETE"), QStringLiteral("/x"), "")[3].second);
}

// A path without a leading slash, one starting with "@" and one with a raw space are each refused
// with std::invalid_argument. The test name states the reason: none of them would be sent exactly
// as signed.
TEST(ApiClientRequest, RefusesPathsThatWouldNotBeSentAsSigned) {
    ScriptedHttpsServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, Json::object()); });
    TestClient client(server.url());
    for (const char* path : {"v1/groups", "@evil.example.com/v1", "/v1/groups/a b"}) {
        EXPECT_THROW(await(client.api->request(QStringLiteral("GET"), QString::fromUtf8(path))), std::invalid_argument)
            << path;
    }
    // Nothing reached the server, so these checks happen before any transport is used.
    EXPECT_TRUE(server.requests().empty());
}

// Each error answer must surface as a plain ApiException, never as the upgrade or quota subclass,
// with the listed message, code and status. It must also leave no backoff and no participation
// block behind.
TEST(ApiClientRequest, MapsErrorAnswers) {
    // The status is optional. In the 200-array case it is empty because the body parsed but had
    // the wrong shape. Bodies that fail to parse, including empty or invalid UTF-8 ones, keep the
    // HTTP status. A numeric code 7 is reported as the string "7". A 503 or 426 with some other
    // code is not treated as quota or upgrade, so the mapping depends on the code and not the
    // status alone. A server message is used only when present; otherwise a generic one is used.
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string message;
        std::string code;
        std::optional<int> status;
    } cases[] = {
        {"404 not JSON", ScriptedReply::text(404, "<html>gone</html>"), "服务返回了无法识别的响应（404）", "request_failed", 404},
        {"404 with a code", ScriptedReply::json(404, {{"error", {{"code", "not_found"}}}}), "请求失败", "not_found", 404},
        {"400 with message", ScriptedReply::json(400, {{"error", {{"code", "bad_input"}, {"message", "输入无效"}}}}),
         "输入无效", "bad_input", 400},
        {"500 error not an object", ScriptedReply::json(500, {{"error", "boom"}}), "请求失败", "request_failed", 500},
        {"409 numeric code", ScriptedReply::json(409, {{"error", {{"code", 7}}}}), "请求失败", "7", 409},
        {"503 other code", ScriptedReply::json(503, {{"error", {{"code", "overloaded"}}}}), "请求失败", "overloaded", 503},
        {"426 other code", ScriptedReply::json(426, {{"error", {{"code", "too_old"}}}}), "请求失败", "too_old", 426},
        {"200 array", ScriptedReply::json(200, Json::array({1, 2})), "服务响应格式错误", "request_failed", std::nullopt},
        {"200 empty body", ScriptedReply::text(200, ""), "服务返回了无法识别的响应（200）", "request_failed", 200},
        {"200 invalid UTF-8", ScriptedReply::text(200, "{\"a\":\"\xff\"}"), "服务返回了无法识别的响应（200）",
         "request_failed", 200},
    };
    // A fresh server and client per case keeps quota or block state from one case out of the next.
    for (const auto& c : cases) {
        ScriptedHttpsServer server([&](const ScriptedRequest&) { return c.reply; });
        TestClient client(server.url());
        // failureOf yields the exception of a failed task, or nothing when it succeeded.
        const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        const auto error = as<ApiException>(failure);
        ASSERT_TRUE(error) << c.name << ": " << describe(failure);
        EXPECT_FALSE(as<UpgradeRequiredException>(failure)) << c.name;
        EXPECT_FALSE(as<StorageQuotaException>(failure)) << c.name;
        EXPECT_EQ(error->message(), c.message) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        EXPECT_EQ(error->status(), c.status) << c.name;
        EXPECT_EQ(client.api->quotaRetryAfter().count(), 0) << c.name;
        EXPECT_FALSE(client.api->participationBlock()) << c.name;
    }
}

// The helper always forces the storage_quota_exceeded code over whatever the error object held and
// always answers 503. It can add raw headers such as Retry-After.
ScriptedReply quotaReply(Json error, testing::RawHeaders headers = {}) {
    error["code"] = "storage_quota_exceeded";
    return ScriptedReply::json(503, {{"error", error}}, std::move(headers));
}

// Worked cases: an integer retryAfterSeconds is held to 1..900, so 0 and -3 give 1 and 5000 gives
// 900. The body field wins over the header. A non-integer number such as 5.0 or a string is
// ignored, falling back to a numeric Retry-After (30) or else to 60 s. A Retry-After that is not a
// number, such as an HTTP date, also falls back to 60 s.
TEST(ApiClientQuota, BackoffFromEachWayOfNamingIt) {
    const struct {
        const char* name;
        ScriptedReply reply;
        std::int64_t seconds;
    } cases[] = {
        {"retryAfterSeconds 0", quotaReply({{"retryAfterSeconds", 0}}), 1},
        {"retryAfterSeconds 5000", quotaReply({{"retryAfterSeconds", 5000}}), 900},
        {"retryAfterSeconds -3", quotaReply({{"retryAfterSeconds", -3}}), 1},
        {"retryAfterSeconds 45 wins over the header", quotaReply({{"retryAfterSeconds", 45}}, {{"Retry-After", "120"}}), 45},
        {"header 120", quotaReply(Json::object(), {{"Retry-After", "120"}}), 120},
        {"non-integer seconds, header 30", quotaReply({{"retryAfterSeconds", 5.0}}, {{"Retry-After", "30"}}), 30},
        {"string seconds, no header", quotaReply({{"retryAfterSeconds", "30"}}), 60},
        {"header not a number", quotaReply(Json::object(), {{"Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT"}}), 60},
        {"neither", quotaReply(Json::object()), 60},
    };
    for (const auto& c : cases) {
        ScriptedHttpsServer server([&](const ScriptedRequest&) { return c.reply; });
        TestClient client(server.url());
        // A POST with a body maps to the same quota failure as a GET would.
        const auto failure = failureOf(client.api->request(QStringLiteral("POST"), QStringLiteral("/v1/groups/g/messages"), Json::object()));
        const auto error = as<StorageQuotaException>(failure);
        ASSERT_TRUE(error) << c.name << ": " << describe(failure);
        EXPECT_EQ(error->message(), kStorageQuotaMessage);
        EXPECT_EQ(error->code(), "storage_quota_exceeded");
        EXPECT_EQ(error->status(), 503);
        // quotaRetryAfter returns the remaining milliseconds. The test clocks have not moved yet,
        // so it equals the whole backoff.
        EXPECT_EQ(client.api->quotaRetryAfter().count(), c.seconds * 1000) << c.name;
    }
}

// During a backoff, requests, both socket kinds and the ICE configuration fail at once with
// StorageQuotaException without contacting the server. Only the client policy fetch still goes
// out.
TEST(ApiClientQuota, NothingIsAttemptedDuringTheBackoffButThePolicy) {
    ScriptedHttpsServer server([](const ScriptedRequest& r) {
        // The policy path is answered normally so the final fetch can succeed while every other
        // path keeps answering with quota.
        if (r.path() == "/client-policy") return ScriptedReply::json(200, {{"payload", "p"}, {"signature", "s"}});
        return quotaReply(Json::object());
    });
    TestClient client(server.url());
    EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
    // The count is taken after the first quota answer, so only the later, blocked attempts are
    // measured.
    const auto before = server.requests().size();
    EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
    EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->watchSocket(QStringLiteral("g")))));
    EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->socket(QStringLiteral("g")))));
    EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->iceConfiguration())));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(await(client.api->fetchClientPolicy())["payload"], "p");
    // Exactly one policy request reached the server, so the fetch was really sent and not served
    // from elsewhere.
    EXPECT_EQ(server.count("/client-policy"), 1);
}

// The remaining backoff is the smaller of what each clock says is left, never below 0. With the
// default 60 s: wall set back a day leaves 60000, because the monotonic clock still says 60000.
// Wall forward 61 s gives 0. Monotonic 10 s and wall 50 s give min(50000, 10000) = 10000.
// Monotonic 60 s with the wall set back gives 0.
TEST(ApiClientQuota, TheShorterClockDecides) {
    // The answer has no retryAfterSeconds and no header, so each fresh client starts a 60 s
    // backoff.
    ScriptedHttpsServer server([](const ScriptedRequest&) { return quotaReply(Json::object()); });
    const struct {
        const char* name;
        std::int64_t elapsedMove;
        std::int64_t wallMove;
        std::int64_t remaining;
    } cases[] = {
        {"no time passed", 0, 0, 60000},
        {"wall clock set back a day", 0, -86'400'000, 60000},
        {"wall clock set forward past the end", 0, 61000, 0},
        {"both clocks 30 s on", 30000, 30000, 30000},
        {"monotonic past the end, wall clock set back", 60000, -3'600'000, 0},
        {"monotonic clock 10 s on, wall 50 s on", 10000, 50000, 10000},
    };
    for (const auto& c : cases) {
        TestClient client(server.url());
        EXPECT_TRUE(as<StorageQuotaException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
        // The elapsed clock plays the monotonic clock, and the wall clock can be moved either way.
        client.clocks->elapsed += c.elapsedMove;
        client.clocks->wall += c.wallMove;
        EXPECT_EQ(client.api->quotaRetryAfter().count(), c.remaining) << c.name;
    }
    {  // once over, requests go out again
        // After exactly 60 s on both clocks the next request is sent again, so the server count
        // rises by one.
        TestClient client(server.url());
        (void)failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        const auto sent = server.requests().size();
        client.clocks->elapsed += 60000;
        client.clocks->wall += 60000;
        (void)failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        EXPECT_EQ(server.requests().size(), sent + 1);
    }
}

// prepareManualQuotaRetry clears a backoff and returns true unless a manual retry was prepared
// less than 30 s earlier. Traced: the backoff is cleared and the cooldown starts; a new 600 s
// backoff follows; at 29 999 ms the call is refused and the backoff stays; at 30 000 ms on the
// elapsed clock it succeeds even though the wall clock now reads a day earlier.
TEST(ApiClientQuota, ManualRetryCooldown) {
    ScriptedHttpsServer server([](const ScriptedRequest&) { return quotaReply({{"retryAfterSeconds", 600}}); });
    TestClient client(server.url());
    auto& api = *client.api;
    EXPECT_TRUE(api.prepareManualQuotaRetry());  // no backoff: nothing to clear, no cooldown
    EXPECT_TRUE(api.prepareManualQuotaRetry());

    (void)failureOf(api.request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    EXPECT_EQ(api.quotaRetryAfter().count(), 600000);
    EXPECT_TRUE(api.prepareManualQuotaRetry());  // clears the backoff, starts the cooldown
    EXPECT_EQ(api.quotaRetryAfter().count(), 0);

    (void)failureOf(api.request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    // This leaves the cooldown 1 ms short of 30 s on both clocks.
    client.clocks->elapsed += 29999;
    client.clocks->wall += 29999;
    EXPECT_FALSE(api.prepareManualQuotaRetry());
    EXPECT_GT(api.quotaRetryAfter().count(), 0);
    client.clocks->wall -= 86'400'000;  // setting the wall clock back does not lengthen the cooldown
    client.clocks->elapsed += 1;
    EXPECT_TRUE(api.prepareManualQuotaRetry());
    EXPECT_EQ(api.quotaRetryAfter().count(), 0);
}

// A 426 with client_upgrade_required, with or without an attached policy, yields the fixed upgrade
// message instead of the server's own text. It calls the hook once, sets the participation block,
// and ends the generation. After that every signed operation fails locally, while the policy fetch
// still works.
TEST(ApiClientUpgrade, DemandBlocksEverySignedOperation) {
    const Json policy = {{"minClientBuild", 13}, {"policyRevision", 9}};
    for (const bool withPolicy : {true, false}) {
        Json error = {{"code", "client_upgrade_required"}, {"message", "ignored"}};
        if (withPolicy) error["policy"] = policy;
        // The lambda captures error by reference. It is rebuilt on each loop pass, so each server
        // sees only that pass's error.
        ScriptedHttpsServer server([&](const ScriptedRequest& r) {
            if (r.path() == "/client-policy") return ScriptedReply::json(200, {{"payload", "p"}, {"signature", "s"}});
            return ScriptedReply::json(426, {{"error", error}});
        });
        TestClient client(server.url());
        std::vector<UpgradeRequiredException> demands;
        client.api->setOnUpgradeRequired([&](const UpgradeRequiredException& e) { demands.push_back(e); });
        const int generation = client.api->generation();

        const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        const auto upgrade = as<UpgradeRequiredException>(failure);
        ASSERT_TRUE(upgrade) << describe(failure);
        EXPECT_EQ(upgrade->message(), kUpgradeRequiredMessage);
        EXPECT_EQ(upgrade->code(), "client_upgrade_required");
        EXPECT_EQ(upgrade->status(), 426);
        EXPECT_FALSE(upgrade->retryable());
        // The policy is present only when the error carried one.
        EXPECT_EQ(upgrade->policy(), withPolicy ? std::optional<Json>(policy) : std::nullopt);
        ASSERT_EQ(demands.size(), 1u);
        EXPECT_EQ(demands[0].policy(), upgrade->policy());
        ASSERT_TRUE(client.api->participationBlock());
        EXPECT_EQ(client.api->generation(), generation + 1);  // the first block ends the generation

        const auto sent = server.requests().size();
        EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
        EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->watchSocket(QStringLiteral("g")))));
        EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->iceConfiguration())));
        EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->checkHealth())));
        // None of the four blocked calls reached the server, health probe included.
        EXPECT_EQ(server.requests().size(), sent);
        EXPECT_EQ(await(client.api->fetchClientPolicy())["signature"], "s");

        // Lifting the block does not change the server's answer. The next request is sent, refused
        // again, and reported through the hook a second time.
        client.api->acceptVerifiedPolicy();
        EXPECT_FALSE(client.api->participationBlock());
        EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
        EXPECT_EQ(demands.size(), 2u);
    }
}

// The participation hook runs before sending and again while the answer is handled, and a throw
// from it fails the request. With failAt 1 nothing is sent. With the counter reset and failAt 4,
// the request reaches the server and the fourth call throws afterwards, so the answer is
// discarded.
TEST(ApiClientUpgrade, ParticipationHookGuardsBeforeAndAfterTheAnswer) {
    ScriptedHttpsServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, {{"ok", true}}); });
    TestClient client(server.url());
    int calls = 0;
    int failAt = 1;
    client.api->setParticipationHook([&] {
        if (++calls == failAt) throw UpgradeRequiredException("blocked", std::nullopt, true);
    });
    EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
    EXPECT_TRUE(server.requests().empty());
    // Blocked while the answer was under way: the answer is not delivered.
    calls = 0;
    failAt = 4;
    EXPECT_TRUE(as<UpgradeRequiredException>(failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")))));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(calls, 4);
}

// The limit is 2 MiB, 2 097 152 bytes. It applies to a declared Content-Length, to bytes counted
// while streaming, and to error answers too. A body of exactly the limit passes.
TEST(ApiClientLimits, DeclaredAndStreamedSizes) {
    constexpr qint64 kLimit = 2 * 1024 * 1024;
    // 2 097 144 letters inside the 8-character wrapper give exactly 2 097 152 bytes, provided the
    // JSON is dumped compactly.
    const QByteArray filler(kLimit - 8, 'a');  // {"x":"…"} is 8 bytes longer than the text
    const struct {
        const char* name;
        ScriptedReply reply;
        bool ok;
    } cases[] = {
        {"declared length over the limit",
         [] {
             ScriptedReply r = ScriptedReply::json(200, Json::object());
             // The body is tiny, but a declared length one byte over is refused on the header
             // alone.
             r.declaredLength = kLimit + 1;
             return r;
         }(),
         false},
        {"streamed body over the limit",
         [] {
             ScriptedReply r;
             // A chunked answer declares no length, so the 3 MiB of spaces must be caught while it
             // streams in.
             r.chunked = true;
             r.body = QByteArray(3 * 1024 * 1024, ' ');
             return r;
         }(),
         false},
        {"error answer over the limit",
         [] {
             // An oversized 500 answer reports the size message rather than the
             // unreadable-response message.
             ScriptedReply r = ScriptedReply::text(500, QByteArray(kLimit + 1, 'x'));
             return r;
         }(),
         false},
        {"exactly the limit", ScriptedReply::json(200, {{"x", filler.toStdString()}}), true},
        {"exactly the limit, streamed",
         [&] {
             ScriptedReply r = ScriptedReply::json(200, {{"x", filler.toStdString()}});
             r.chunked = true;
             return r;
         }(),
         true},
    };
    // A fresh client per case starts the selection counter at zero, so the checks of 1 and 2 below
    // hold.
    for (const auto& c : cases) {
        ScriptedHttpsServer server([&](const ScriptedRequest&) { return c.reply; });
        TestClient client(server.url());
        const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        if (c.ok) {
            EXPECT_FALSE(failure) << c.name << ": " << describe(failure);
            continue;
        }
        const auto error = as<ApiException>(failure);
        ASSERT_TRUE(error) << c.name << ": " << describe(failure);
        EXPECT_EQ(error->message(), "服务响应超过大小限制") << c.name;
        EXPECT_EQ(error->code(), "request_failed");
        // The failed transport is dropped: the next request selects a new one.
        EXPECT_EQ(*client.selections, 1);
        (void)failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
        // A second selection shows the transport was dropped after the oversized answer. Passing
        // cases continue earlier and skip this check.
        EXPECT_EQ(*client.selections, 2) << c.name;
    }
}

// GET follows a relative Location on the same origin. A Location naming another origin is refused
// with HttpException before that origin sees any request. POST does not follow at all.
TEST(ApiClientRedirects, OnlyWithinTheOrigin) {
    ScriptedHttpsServer elsewhere([](const ScriptedRequest&) { return ScriptedReply::json(200, {{"stolen", true}}); });
    ScriptedHttpsServer server([&](const ScriptedRequest& r) {
        // The default reply is a bare 302. Only the two redirecting paths add a Location, and
        // /v1/here answers normally.
        ScriptedReply reply;
        reply.status = 302;
        // The second server listens on a different loopback port, so it is a different origin even
        // on the same host.
        if (r.path() == "/v1/away") reply.headers.emplaceBack("Location", (elsewhere.url() + "/v1/groups").toUtf8());
        if (r.path() == "/v1/moved") reply.headers.emplaceBack("Location", "/v1/here");
        if (r.path() == "/v1/here") return ScriptedReply::json(200, {{"here", true}});
        return reply;
    });
    TestClient client(server.url());
    const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/away")));
    const auto refused = as<HttpException>(failure);
    ASSERT_TRUE(refused) << describe(failure);
    EXPECT_STREQ(refused->what(), kRedirectRefusedMessage);
    EXPECT_TRUE(elsewhere.requests().empty());

    EXPECT_EQ(await(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/moved")))["here"], true);
    // Other methods do not follow: the redirect answer itself is reported.
    const auto post = as<ApiException>(failureOf(client.api->request(QStringLiteral("POST"), QStringLiteral("/v1/away"), Json::object())));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), 302);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// An answer 1500 ms late against a 300 ms bound must fail as NetworkTimeoutException, not as a
// service error, and the transport must be dropped.
TEST(ApiClientGenerations, AnswerSlowerThanTheBound) {
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply r = ScriptedReply::json(200, {{"late", true}});
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    // The second argument adjusts options before the client is built.
    TestClient client(server.url(), [](ApiClientOptions& o) { o.timeouts.request = std::chrono::milliseconds(300); });
    const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    EXPECT_TRUE(as<NetworkTimeoutException>(failure)) << describe(failure);
    EXPECT_FALSE(as<ApiException>(failure));
    (void)failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/groups")));
    EXPECT_EQ(*client.selections, 2);  // the timed-out transport was dropped
}

// resetTransport and close both fail every pending request in the same turn, without running the
// event loop, with TransportChangedException. Afterwards reset allows a new transport selection,
// while close makes later requests fail too.
TEST(ApiClientGenerations, ResetOrCloseWhileARequestWaits) {
    for (const bool closing : {false, true}) {
        ScriptedHttpsServer server([](const ScriptedRequest& r) {
            ScriptedReply reply = ScriptedReply::json(200, {{"answer", true}});
            // Held requests on /v1/slow stay unanswered. /v1/fast answers at once.
            reply.hold = r.path() == "/v1/slow";
            return reply;
        });
        TestClient client(server.url());
        auto waiting = client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/slow"));
        auto second = client.api->request(QStringLiteral("POST"), QStringLiteral("/v1/slow"), Json::object());
        // Waiting until both requests reached the server ensures they are pending on the transport
        // and not still queued before it.
        ASSERT_TRUE(testing::runUntil([&] { return server.requests().size() == 2; }));
        EXPECT_FALSE(waiting.isReady());
        if (closing) {
            client.api->close();
        } else {
            client.api->resetTransport();
        }
        EXPECT_TRUE(waiting.isReady());  // in the same turn
        EXPECT_TRUE(second.isReady());
        EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(waiting))));
        EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(second))));
        const auto next = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/v1/fast")));
        if (closing) {
            EXPECT_TRUE(as<TransportChangedException>(next));
        } else {
            EXPECT_FALSE(next) << describe(next);
            EXPECT_EQ(*client.selections, 2);
        }
    }
}

// A failed selection surfaces as NetworkSocketException. The next two concurrent requests share
// one new selection, making two attempts in all, and a reset forces a third.
TEST(ApiClientGenerations, OneSelectionPerGenerationAndRetryAfterAFailedOne) {
    ScriptedHttpsServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, {{"ok", true}}); });
    int attempts = 0;
    TestClient client(server.url(), [&](ApiClientOptions& o) {
        // The selector throws on its first call only, then builds a direct transport.
        o.transportSelector = [&attempts](QString s, ProxyResolver r) -> QCoro::Task<std::shared_ptr<ServiceTransport>> {
            if (++attempts == 1) throw NetworkSocketException("no route");
            return testing::directTransport(std::move(s), std::move(r));
        };
    });
    const auto failure = failureOf(client.api->request(QStringLiteral("GET"), QStringLiteral("/a")));
    EXPECT_TRUE(as<NetworkSocketException>(failure)) << describe(failure);
    auto first = client.api->request(QStringLiteral("GET"), QStringLiteral("/a"));
    auto second = client.api->request(QStringLiteral("GET"), QStringLiteral("/b"));
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(attempts, 2);
    client.api->resetTransport();
    await(client.api->request(QStringLiteral("GET"), QStringLiteral("/c")));
    EXPECT_EQ(attempts, 3);
}

// Destroying the client fails its pending request and ICE fetch with TransportChangedException.
TEST(ApiClientGenerations, DestroyedWhileWaiting) {
    ScriptedHttpsServer server([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    // The client is held in a unique_ptr so it can be destroyed while requests are still pending.
    auto client = std::make_unique<TestClient>(server.url());
    auto waiting = client->api->request(QStringLiteral("GET"), QStringLiteral("/v1/slow"));
    auto ice = client->api->iceConfiguration();
    ASSERT_TRUE(testing::runUntil([&] { return server.requests().size() == 2; }));
    client.reset();
    EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(waiting))));
    EXPECT_TRUE(as<TransportChangedException>(failureOf(std::move(ice))));
    // The event loop runs briefly after the client is gone, so late events from the held server
    // connections are processed within this test.
    testing::settle(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace hushwren
