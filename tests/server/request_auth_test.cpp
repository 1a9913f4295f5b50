// Signed requests end to end: every way a signature can be wrong, replays, the access code, the
// client-upgrade answer, and the unsigned health and policy endpoints.
#include "core/base64.h"
#include "core/signed_policy.h"
#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Uses the fixture defaults: a service on the storage of the run that requires an access code. The
// open-service case further down contrasts with this.
class RequestAuthTest : public ServiceTest {};

// Both requests go out with an empty header list: no signature, no access code and no client
// build. The policy values checked here (build 12, protocol 2, privacy epoch 2) are the same ones
// the 426 answers carry. Its validity may span at most 900000 ms, which is 15 minutes.
TEST_F(RequestAuthTest, UnsignedEndpointsAnswerAndThePolicyVerifiesWithThePrintedKey) {
    const auto health = h->send("GET", "/health", "", {});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json, (Json{{"ok", true}, {"version", 1}}));

    const auto wire = h->send("GET", "/client-policy", "", {});
    ASSERT_EQ(wire.status, 200);
    const CryptoService crypto;
    const auto policy = SignedPolicy::verify(wire.json, crypto, service->policyKey());
    EXPECT_EQ(policy.policy.minClientBuild, 12);
    EXPECT_EQ(policy.policy.protocolVersion, 2);
    EXPECT_EQ(policy.policy.privacyEpoch, 2);
    EXPECT_LE(policy.policy.expiresAt - policy.policy.issuedAt, 900000);
    EXPECT_TRUE(policy.policy.isAcceptable());
}

// Each case spoils exactly one part of an otherwise valid signed GET and expects 401 with its own
// error code. The distinct codes show the order of checks. A key with `=` padding fails as
// `invalid_device_key` before any signature is tried. An empty access code is
// `access_code_required`, while a wrong one is `invalid_access_code`.
TEST_F(RequestAuthTest, EveryFaultySignatureIsRefusedWith401) {
    TestDevice device;
    const TestDevice other;
    // `name` labels a failure message, `options` carries the single fault, and `code` is the
    // expected `error.code`.
    struct Case {
        const char* name;
        SigningOptions options;
        const char* code;
    };
    std::vector<Case> cases;
    // Each case is pushed with default options, and then its one fault is set on `cases.back()`.
    cases.push_back({"missing signature", {}, "signature_required"});
    cases.back().options.omitSignature = true;
    cases.push_back({"flipped signature bit", {}, "invalid_signature"});
    cases.back().options.corruptSignature = true;
    cases.push_back({"other body signed", {}, "invalid_signature"});
    cases.back().options.signedBody = R"({"displayName":"x"})";
    cases.push_back({"other path signed", {}, "invalid_signature"});
    cases.back().options.signedTarget = "/v1/groups?x=1";
    cases.push_back({"timestamp six minutes old", {}, "stale_request"});
    cases.back().options.timestamp = wallClockMs() - 6 * 60 * 1000;
    cases.push_back({"timestamp six minutes ahead", {}, "stale_request"});
    cases.back().options.timestamp = wallClockMs() + 6 * 60 * 1000;
    cases.push_back({"key of another device", {}, "invalid_signature"});
    cases.back().options.deviceKey = other.publicKey();
    cases.push_back({"key with padding", {}, "invalid_device_key"});
    cases.back().options.deviceKey = device.publicKey() + "=";
    cases.push_back({"no access code", {}, "access_code_required"});
    cases.back().options.accessCode = "";
    cases.push_back({"wrong access code", {}, "invalid_access_code"});
    cases.back().options.accessCode = "AAAAAAAAAAAAAAAAAAAAAAAA";
    cases.push_back({"nonce with a space", {}, "invalid_nonce"});
    cases.back().options.nonce = "a b";

    for (const auto& c : cases) {
        const auto reply = call(device, "GET", "/v1/groups", std::nullopt, c.options);
        EXPECT_EQ(reply.status, 401) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.code(), c.code) << c.name;
        EXPECT_TRUE(reply.json["error"]["message"].is_string()) << c.name;
    }
    // The headers as sent are what is signed: a build header changed after signing fails.
    auto headers = device.sign("GET", "/v1/groups", "", service->accessCode());
    // Only the value of the build header is changed, in place through the reference. The list
    // keeps its order and its other headers.
    for (auto& [name, value] : headers) {
        if (name == "X-Client-Build") value = "13";
    }
    EXPECT_EQ(h->send("GET", "/v1/groups", "", headers).code(), "invalid_signature");
    // Within the window the same device is accepted.
    SigningOptions fourMinutesOld;
    // Four minutes old is accepted, while the cases above refuse six minutes either way. So the
    // allowed clock skew lies between four and six minutes.
    fourMinutesOld.timestamp = wallClockMs() - 4 * 60 * 1000;
    EXPECT_EQ(call(device, "GET", "/v1/groups", std::nullopt, fourMinutesOld).status, 200);
}

// The first send consumes the nonce, and the identical headers are then refused as a replay. After
// `restartService` they are still refused, so the record of seen nonces outlives the process.
TEST_F(RequestAuthTest, AReplayedRequestIsRefusedEvenAfterARestart) {
    TestDevice device;
    const auto headers = device.sign("GET", "/v1/groups", "", service->accessCode());
    EXPECT_EQ(h->send("GET", "/v1/groups", "", headers).status, 200);
    const auto replay = h->send("GET", "/v1/groups", "", headers);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.code(), "replayed_request");

    // The same nonce from another device is that device's own business.
    const TestDevice other;
    SigningOptions sameNonce;
    // Takes the nonce from the fourth entry of the list `device.sign` returned. It is reused by a
    // second device that signs everything else itself.
    sameNonce.nonce = headers[3].second;
    EXPECT_EQ(call(other, "GET", "/v1/groups", std::nullopt, sameNonce).status, 200);

    restartService();
    EXPECT_EQ(h->send("GET", "/v1/groups", "", headers).code(), "replayed_request");
}

// A build below 12, or a protocol or privacy epoch below 2, gets 426 with the policy inside the
// error. Protocol 3 is above what the service speaks, so it gets 400. A build that is not a number
// is refused as bad headers with 401. Build 13 passes with an empty code.
TEST_F(RequestAuthTest, AnOldBuildGetsTheUpgradeAnswerWithThePolicy) {
    TestDevice device;
    struct Case {
        const char* build;
        const char* protocol;
        const char* privacy;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"11", "2", "2", 426, "client_upgrade_required"},
        {"12", "1", "2", 426, "client_upgrade_required"},
        {"12", "2", "1", 426, "client_upgrade_required"},
        {"12", "3", "2", 400, "unsupported_protocol"},
        {"12x", "2", "2", 401, "invalid_client_headers"},
        {"13", "2", "2", 200, ""},
    };
    for (const auto& c : cases) {
        SigningOptions options;
        options.clientBuild = c.build;
        options.protocolVersion = c.protocol;
        options.privacyEpoch = c.privacy;
        const auto reply = call(device, "GET", "/v1/groups", std::nullopt, options);
        EXPECT_EQ(reply.status, c.status) << c.build << "/" << c.protocol << "/" << c.privacy;
        // For the accepted case this compares against `""`, so `code()` of a successful reply is
        // expected to be empty.
        EXPECT_EQ(reply.code(), c.code);
        if (c.status == 426) {
            const auto& policy = reply.json["error"]["policy"];
            EXPECT_EQ(policy["type"], "policy");
            EXPECT_EQ(policy["minClientBuild"], 12);
            EXPECT_EQ(policy["protocolVersion"], 2);
            EXPECT_EQ(policy["privacyEpoch"], 2);
        }
    }
}

// An unknown path gives 404, while a known path with a wrong method gives 405. A plain GET on
// `/watch` is told to use a WebSocket instead.
TEST_F(RequestAuthTest, UnknownPathsAndMethodsAndMalformedBodiesGetClearErrors) {
    TestDevice device;
    EXPECT_EQ(call(device, "GET", "/v1/nothing").status, 404);
    EXPECT_EQ(call(device, "DELETE", "/v1/groups").status, 405);
    EXPECT_EQ(call(device, "GET", "/v1/groups/" + uuidV4() + "/watch").code(), "websocket_required");

    // Each malformed body is signed exactly as sent, so the refusal concerns the body and not the
    // signature.
    auto headers = device.sign("POST", "/v1/devices", "{not json", service->accessCode());
    EXPECT_EQ(h->send("POST", "/v1/devices", "{not json", headers).code(), "invalid_json");
    // Arrays nested 200 deep are refused with the same code as a syntax error.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    headers = device.sign("POST", "/v1/devices", deep, service->accessCode());
    EXPECT_EQ(h->send("POST", "/v1/devices", deep, headers).code(), "invalid_json");
    // A display name of 70000 characters makes the body exceed the service's size limit, so the
    // answer is 413 rather than a validation error.
    const std::string huge = "{\"displayName\":\"" + std::string(70000, 'a') + "\"}";
    headers = device.sign("POST", "/v1/devices", huge, service->accessCode());
    const auto tooLarge = h->send("POST", "/v1/devices", huge, headers);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.code(), "body_too_large");
    // The connection was closed after the refusal; the next request still works.
    EXPECT_EQ(call(device, "GET", "/v1/groups").status, 200);
}

class OpenServiceTest : public ServiceTest {
protected:
    // `--open` starts the service without an access code.
    OpenServiceTest() : ServiceTest(ServiceOptions{{"--open"}, {}}) {}
};

// Without an access code, a request still needs its signature. Leaving the signature out is still
// 401.
TEST_F(OpenServiceTest, AServiceWithoutAccessCodeAcceptsSignedRequestsWithoutOne) {
    EXPECT_EQ(service->accessCode(), "");
    TestDevice device;
    EXPECT_EQ(call(device, "GET", "/v1/groups").status, 200);
    SigningOptions unsigned_;
    unsigned_.omitSignature = true;
    EXPECT_EQ(call(device, "GET", "/v1/groups", std::nullopt, unsigned_).status, 401);
}

}  // namespace
}  // namespace hushwren::testing
