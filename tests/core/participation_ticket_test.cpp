// Participation tickets: every rule of verification in its order.
#include "core/participation_ticket.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;
using test::kNow;

// The CryptoService clock is pinned at kNow, and holder and other are two identities drawn from
// it. payload signs for the holder with key epoch 4 and build 12 by default. verify checks against
// the issuer's key, the holder's device and public key, the group and the expected epoch.
class ParticipationTicketTest : public ::testing::Test {
protected:
    test::PolicyIssuer issuer;
    CryptoService crypto{[] { return kNow; }};
    Identity holder = crypto.identity();
    Identity other = crypto.identity();
    std::string encryptionKey = crypto.encryptionIdentity().encryptionPublicKey;
    std::string groupId = "group-1";

    Json payload(std::int64_t keyEpoch = 4, std::int64_t clientBuild = 12) const {
        return test::ticketPayload(groupId, holder, encryptionKey, keyEpoch, clientBuild, test::testPolicy());
    }
    ParticipationTicket verify(const Json& wire, std::int64_t keyEpoch = 4,
                               const ParticipationTicketOptions& options = {}) const {
        return ParticipationTicket::verify(wire, crypto, issuer.key(), holder.deviceId, groupId, keyEpoch,
                                           holder.publicKey, options);
    }
};

// A valid ticket round-trips: toJson returns exactly the signed wire. Freshness ends at the
// policy's expiresAt, which itself already counts as not fresh.
TEST_F(ParticipationTicketTest, VerifiesAValidTicket) {
    const Json wire = issuer.sign(kParticipationLabel, payload());
    const ParticipationTicket t = verify(wire, 4, {.expectedEncryptionPublicKey = encryptionKey});
    EXPECT_EQ(t.groupId, groupId);
    EXPECT_EQ(t.deviceId, holder.deviceId);
    EXPECT_EQ(t.publicKey, holder.publicKey);
    EXPECT_EQ(t.clientBuild, 12);
    EXPECT_EQ(t.keyEpoch, 4);
    EXPECT_EQ(t.policy, test::testPolicy());
    EXPECT_EQ(t.toJson(), wire);
    EXPECT_TRUE(t.isFreshAt(kNow));
    EXPECT_FALSE(t.isFreshAt(t.policy.expiresAt));
}

// Each row changes an otherwise valid payload and signs it again, so the signature always verifies
// and only the altered rule can fail. The expected message shows which check fires first, in the
// listed order: shape and binding, then identity encoding and match, then field ranges, time, and
// the policy's minimum build.
TEST_F(ParticipationTicketTest, RefusesInOrder) {
    using Mutation = std::function<void(Json&)>;
    const std::string mismatch = "群参与凭证或密钥代次不匹配";
    const std::string identity = "群参与凭证身份不匹配";
    const struct {
        const char* name;
        Mutation mutate;
        std::string message;
    } cases[] = {
        {"fifteenth key", [](Json& p) { p["x"] = 1; }, mismatch},
        {"v 2", [](Json& p) { p["v"] = 2; }, mismatch},
        {"type policy", [](Json& p) { p["type"] = "policy"; }, mismatch},
        {"other group", [](Json& p) { p["groupId"] = "group-2"; }, mismatch},
        {"other key epoch", [](Json& p) { p["keyEpoch"] = 5; }, mismatch},
        {"key epoch as float", [](Json& p) { p["keyEpoch"] = 4.0; }, mismatch},
        // The group check comes before the identity checks.
        {"other group and bad device", [](Json& p) { p["groupId"] = "x"; p["deviceId"] = 1; }, mismatch},
        {"device ID not a text", [](Json& p) { p["deviceId"] = 1; }, "参与身份无效"},
        {"encryption key null", [](Json& p) { p["encryptionPublicKey"] = nullptr; }, "参与身份无效"},
        {"public key padded", [](Json& p) { p["publicKey"] = p["publicKey"].get<std::string>() + "="; },
         "安全凭证编码无效"},
        {"encryption key 31 bytes", [](Json& p) { p["encryptionPublicKey"] = b64(Bytes(31)); }, "安全凭证编码无效"},
        {"another device", [&](Json& p) { p["deviceId"] = other.deviceId; p["publicKey"] = other.publicKey; },
         identity},
        {"device ID not the key's hash", [&](Json& p) { p["publicKey"] = other.publicKey; }, identity},
        {"client build 0", [](Json& p) { p["clientBuild"] = 0; }, "安全策略字段无效"},
        {"issued at 1.0e12", [](Json& p) { p["issuedAt"] = 1.0e12; }, "安全策略字段无效"},
        {"expired", [](Json& p) { p["issuedAt"] = kNow - 900000; p["expiresAt"] = kNow; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"issued 30.001 s ahead", [](Json& p) { p["issuedAt"] = kNow + 30001; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"build 11 under minimum 12", [](Json& p) { p["clientBuild"] = 11; }, "参与者版本过低"},
    };
    // SCOPED_TRACE tags each failure with its case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json p = payload();
        c.mutate(p);
        const Json wire = issuer.sign(kParticipationLabel, p);
        // verify expects epoch 4, so 5 fails. 4.0 also fails, so the epoch must be an integer in
        // the JSON and not just numerically equal.
        expectError([&] { (void)verify(wire); }, c.message);
    }
}

// The payload signed under kPolicyLabel fails the signature check. A separately obtained
// encryption key does not match the one in the payload. A now equal to the policy's expiresAt is
// already expired.
TEST_F(ParticipationTicketTest, BindingOptions) {
    const Json wire = issuer.sign(kParticipationLabel, payload());
    expectError([&] { (void)verify(issuer.sign(kPolicyLabel, payload())); }, "安全凭证签名无效");
    expectError([&] { (void)verify(wire, 4, {.expectedEncryptionPublicKey = crypto.encryptionIdentity().encryptionPublicKey}); },
                "群参与凭证身份不匹配");
    expectError([&] { (void)verify(wire, 4, {.now = test::testPolicy().expiresAt}); },
                "安全凭证已过期或时间无效，请联网校准");
    // A ticket for key epoch 0 is refused whatever epoch is expected.
    const Json epochZero = issuer.sign(kParticipationLabel, payload(0));
    // Both pairings fail: a ticket for epoch 0 checked against an expected epoch of 0, and an
    // epoch-4 ticket checked against an expected epoch of 0.
    expectError([&] { (void)verify(epochZero, 0); }, "群参与凭证或密钥代次不匹配");
    expectError([&] { (void)verify(wire, 0); }, "群参与凭证或密钥代次不匹配");
}

}  // namespace
}  // namespace hushwren
