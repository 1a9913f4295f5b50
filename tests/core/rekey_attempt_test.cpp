// The stored rotation attempt: it must come back exactly as it was written.
#include "core/rekey_attempt.h"

#include <gtest/gtest.h>

#include "core/crypto_service.h"
#include "core/group_key_wrapping.h"
#include "core/random.h"
#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;

TEST(RekeyAttemptTest, RoundTripAndRefusals) {
    const CryptoService crypto;
    const Identity owner = crypto.identity();
    const auto ownerKeys = crypto.encryptionIdentity();
    const Bytes key = randomBytes(32);
    const RekeyAttempt attempt =
        RekeyAttempt::create(4, {wrapGroupKey(crypto, "g", key, 5, owner.deviceId, ownerKeys.encryptionPublicKey, owner)});
    const Json json = attempt.toJson();
    // The attempt serialises to exactly three keys with rotationId first. It must survive a trip
    // through text. Each create draws a fresh rotationId, and an epoch of 0 is kept rather than
    // treated as missing.
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.begin().key(), "rotationId");
    EXPECT_EQ(json["expectedKeyEpoch"], 4);
    EXPECT_EQ(RekeyAttempt::fromJson(*parseJson(dumpJson(json))), attempt);
    EXPECT_NE(RekeyAttempt::create(4, {}).rotationId, attempt.rotationId);
    EXPECT_EQ(RekeyAttempt::fromJson(RekeyAttempt::create(0, {}).toJson()).expectedKeyEpoch, 0);

    // Each case breaks one field of otherwise valid JSON. A malformed wrapped key surfaces the
    // wrapping error's own message instead of the generic one.
    const struct {
        const char* name;
        void (*mutate)(Json&);
        const char* message;
    } cases[] = {
        {"rotation ID not a UUID", [](Json& j) { j["rotationId"] = "r1"; }, "数据格式无效"},
        {"negative epoch", [](Json& j) { j["expectedKeyEpoch"] = -1; }, "数据格式无效"},
        {"keys not a list", [](Json& j) { j["wrappedKeys"] = Json::object(); }, "数据格式无效"},
        {"bad wrapped key", [](Json& j) { j["wrappedKeys"][0]["v"] = 2; }, "群密钥封装格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mutates a copy, so every case starts from the valid JSON.
        Json j = json;
        c.mutate(j);
        expectError([&] { (void)RekeyAttempt::fromJson(j); }, c.message);
    }
}

}  // namespace
}  // namespace hushwren
