// The signed wire form, policy verification and the policy time window.
#include "core/signed_policy.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;
using test::kNow;

// Every policy is signed by one issuer, and the crypto service's clock is fixed at kNow, so the
// time-window checks do not depend on the real time.
class SignedPolicyTest : public ::testing::Test {
protected:
    test::PolicyIssuer issuer;
    CryptoService crypto{[] { return kNow; }};

    // Passes the issuer's public key as the built-in key and omits the time, so the window is
    // judged at kNow.
    SignedPolicy verify(const Json& wire) const { return SignedPolicy::verify(wire, crypto, issuer.key()); }
};

// toJson must give back exactly the received wire object, not a re-serialised form. Verifying at
// exactly expiresAt fails, because the window does not include its end.
TEST_F(SignedPolicyTest, VerifiesAndKeepsTheWireForm) {
    const ClientPolicy policy = test::testPolicy();
    const Json wire = issuer.policy(policy);
    const SignedPolicy verified = verify(wire);
    EXPECT_EQ(verified.policy, policy);
    EXPECT_EQ(verified.toJson(), wire);
    EXPECT_EQ(dumpJson(policy.toJson()),
              R"({"v":1,"type":"policy","minClientBuild":12,"protocolVersion":2,"privacyEpoch":2,)"
              R"("policyRevision":7,"issuedAt":1699999940000,"expiresAt":1700000600000})");
    // The window is checked against the crypto service's clock unless a time is given.
    expectError([&] { (void)SignedPolicy::verify(wire, crypto, issuer.key(), policy.expiresAt); },
                "安全凭证已过期或时间无效，请联网校准");
}

// Each row must fail with its listed message. By the table, a padded payload fails at the
// signature step, not the encoding step, and an oversized payload paired with an undecodable
// signature fails on format, so length is judged before the signature is decoded.
TEST_F(SignedPolicyTest, WireFormRulesInOrder) {
    const Json good = issuer.policy(test::testPolicy());
    const std::string payload = good["payload"];
    const std::string signature = good["signature"];
    auto wire = [](Json payloadValue, Json signatureValue) {
        Json j = Json::object();
        j["payload"] = std::move(payloadValue);
        j["signature"] = std::move(signatureValue);
        return j;
    };
    Json extraKey = good;
    extraKey["x"] = 1;
    // A stranger gets its own signing identity, so its wire form is well formed but does not
    // verify under issuer.key().
    const test::PolicyIssuer stranger{.signer = issuer.crypto.identity()};
    const struct {
        const char* name;
        Json wire;
        std::string key;
        const char* message;
    } cases[] = {
        {"not an object", Json::array({payload, signature}), issuer.key(), "安全凭证格式无效"},
        {"third key", extraKey, issuer.key(), "安全凭证格式无效"},
        {"payload not a text", wire(1, signature), issuer.key(), "安全凭证格式无效"},
        {"payload too long", wire(std::string(8193, 'A'), "!"), issuer.key(), "安全凭证格式无效"},
        {"key padded", good, issuer.key() + "=", "安全凭证编码无效"},
        {"no built-in key", good, "", "安全凭证编码无效"},
        {"signature padded", wire(payload, signature + "=="), issuer.key(), "安全凭证编码无效"},
        {"signature 63 bytes", wire(payload, b64(Bytes(63))), issuer.key(), "安全凭证编码无效"},
        {"payload padded", wire(payload + "=", signature), issuer.key(),
         "安全凭证签名无效"},
        {"another signer", stranger.policy(test::testPolicy()), issuer.key(), "安全凭证签名无效"},
        {"ticket label", issuer.sign(kParticipationLabel, test::testPolicy().toJson()), issuer.key(),
         "安全凭证签名无效"},
        {"payload not JSON", issuer.signText(kPolicyLabel, "{\"v\":1"), issuer.key(), "安全凭证格式无效"},
        {"payload an array", issuer.signText(kPolicyLabel, "[1,2]"), issuer.key(), "安全凭证格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the shared wire-form check directly with the policy label; a payload signed under
        // the participation label must fail here.
        expectError([&] { (void)checkSignedWireForm(c.wire, kPolicyLabel, c.key, crypto); }, c.message);
    }

    // 8192 characters of payload are allowed (6144 bytes of JSON).
    const std::string big = R"({"x":")" + std::string(6144 - 8, 'a') + R"("})";
    // The JSON is 6 + 6136 + 2 = 6144 bytes, and 6144 / 3 × 4 = 8192 base64 characters with no
    // padding.
    const Json bigWire = issuer.signText(kPolicyLabel, big);
    ASSERT_EQ(bigWire["payload"].get<std::string>().size(), 8192u);
    // Shows that a payload at the limit passes every stage through JSON parsing.
    EXPECT_EQ(checkSignedWireForm(bigWire, kPolicyLabel, issuer.key(), crypto).content["x"].size(), 1u);
}

// "key missing" deletes one key and adds another to keep eight keys, so only the key name can
// fail. "v 1.0" shows that a float equal to 1 is still refused.
TEST_F(SignedPolicyTest, PayloadAndTimeWindow) {
    using Mutation = std::function<void(Json&)>;
    const struct {
        const char* name;
        Mutation mutate;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"ninth key", [](Json& p) { p["extra"] = 1; }, "安全策略格式无效"},
        {"v 2", [](Json& p) { p["v"] = 2; }, "安全策略格式无效"},
        {"v 1.0", [](Json& p) { p["v"] = 1.0; }, "安全策略格式无效"},
        {"type ticket", [](Json& p) { p["type"] = "participation"; }, "安全策略格式无效"},
        {"key missing", [](Json& p) { p.erase("privacyEpoch"); p["x"] = 2; }, "安全策略格式无效"},
        {"revision 0", [](Json& p) { p["policyRevision"] = 0; }, "安全策略字段无效"},
        {"build 1.5", [](Json& p) { p["minClientBuild"] = 1.5; }, "安全策略字段无效"},
        {"epoch text", [](Json& p) { p["privacyEpoch"] = "2"; }, "安全策略字段无效"},
        {"revision 2^53", [](Json& p) { p["policyRevision"] = kMaxSafeInteger + 1; }, "安全策略字段无效"},
        {"revision 2^53-1", [](Json& p) { p["policyRevision"] = kMaxSafeInteger; }, nullptr},
        {"life 900000", [](Json& p) { p["issuedAt"] = kNow - 1; p["expiresAt"] = kNow + 899999; }, nullptr},
        {"life 900001", [](Json& p) { p["issuedAt"] = kNow - 1; p["expiresAt"] = kNow + 900000; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"issued 30 s ahead", [](Json& p) { p["issuedAt"] = kNow + 30000; }, nullptr},
        {"issued 30.001 s ahead", [](Json& p) { p["issuedAt"] = kNow + 30001; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"expires now", [](Json& p) { p["expiresAt"] = kNow; p["issuedAt"] = kNow - 1000; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"expires in 1 ms", [](Json& p) { p["expiresAt"] = kNow + 1; }, nullptr},
        {"issued at expiry", [](Json& p) { p["issuedAt"] = kNow + 5; p["expiresAt"] = kNow + 5; },
         "安全凭证已过期或时间无效，请联网校准"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh payload for each case keeps mutations from piling up, and signing after the
        // mutation leaves a valid signature, so only the content is judged.
        Json payload = test::testPolicy().toJson();
        c.mutate(payload);
        const Json wire = issuer.sign(kPolicyLabel, payload);
        // Window numbers at kNow: a lifetime of 900000 ms passes and 900001 fails; issuance up to
        // 30000 ms ahead passes and 30001 fails; expiry must be after now and after issuedAt.
        if (c.message) {
            expectError([&] { (void)verify(wire); }, c.message);
        } else {
            EXPECT_NO_THROW((void)verify(wire));
        }
    }
}

// By the table, minClientBuild 12 or lower passes and 13 fails, while protocolVersion 3 and
// privacyEpoch 1 each fail where 2 passes.
TEST(ClientPolicyTest, AcceptableByTheConstants) {
    const struct {
        std::int64_t build, protocol, privacy;
        bool acceptable;
    } cases[] = {{12, 2, 2, true}, {1, 2, 2, true}, {13, 2, 2, false}, {12, 3, 2, false}, {12, 2, 1, false}};
    for (const auto& c : cases) {
        ClientPolicy p = test::testPolicy();
        p.minClientBuild = c.build;
        p.protocolVersion = c.protocol;
        p.privacyEpoch = c.privacy;
        // Without SCOPED_TRACE, streaming the three values names the failing row.
        EXPECT_EQ(p.isAcceptable(), c.acceptable) << c.build << " " << c.protocol << " " << c.privacy;
    }
}

}  // namespace
}  // namespace hushwren
