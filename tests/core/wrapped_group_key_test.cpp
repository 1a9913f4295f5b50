// Wrapped group keys: the record's format rules, wrapping and unwrapping with every refusal.
#include "core/wrapped_group_key.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/group_key_wrapping.h"
#include "core/primitives.h"
#include "core/random.h"
#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;

class WrappedGroupKeyTest : public ::testing::Test {
protected:
    CryptoService crypto{[] { return test::kNow; }};
    Identity owner = crypto.identity();
    Identity member = crypto.identity();
    EncryptionIdentity memberKeys = crypto.encryptionIdentity();
    std::string groupId = "group-1";
    Bytes key = randomBytes(32);

    WrappedGroupKey wrapForMember(std::int64_t epoch = 3) const {
        return wrapGroupKey(crypto, groupId, key, epoch, member.deviceId, memberKeys.encryptionPublicKey, owner);
    }
    SecretBytes unwrap(const WrappedGroupKey& w, const Identity& sender, const EncryptionIdentity& keys) const {
        return unwrapGroupKey(crypto, keys, owner.deviceId, groupId, sender.publicKey, member, w);
    }
    // A copy with a field replaced and signed again by `signer`, so only the change is judged.
    WrappedGroupKey resigned(WrappedGroupKey w, const Identity& signer) const {
        w.senderId = signer.deviceId;
        w.signature = crypto.sign(signer, w.signingText(groupId));
        return w;
    }
};

TEST_F(WrappedGroupKeyTest, RoundTripAndConstruction) {
    const WrappedGroupKey w = wrapForMember();
    const Json json = w.toJson();
    EXPECT_EQ(WrappedGroupKey::fromJson(json), w);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "keyEpoch", "senderId", "recipientId", "recipientKey",
                                              "ephemeralKey", "nonce", "ciphertext", "signature"}));
    EXPECT_EQ(w.senderId, owner.deviceId);
    EXPECT_EQ(unwrap(w, owner, memberKeys).bytes(), key);

    // Rebuilt from the primitives: HKDF-SHA256 of the X25519 secret (no salt, the context as info),
    // AES-256-GCM with the context as associated data, and the owner's signature over the wrap text.
    const std::string context = "cedar-harbor-group-key-v1\ngroup-1\n3\n" + w.senderId + "\n" + w.recipientId +
                                "\n" + w.recipientKey + "\n" + w.ephemeralKey;
    EXPECT_EQ(w.context(groupId), context);
    EXPECT_EQ(w.signingText(groupId),
              "cedar-harbor-group-key-wrap-v1\n" + context + "\n" + w.nonce + "\n" + w.ciphertext);
    const Bytes wrapping =
        hkdfSha256(x25519(memberKeys.seed.view(), unb64(w.ephemeralKey)), {}, asBytes(context), 32);
    EXPECT_EQ(aesGcmDecrypt(wrapping, unb64(w.nonce), unb64(w.ciphertext), asBytes(context)), key);
    EXPECT_TRUE(crypto.verify(owner.publicKey, w.signingText(groupId), w.signature));
}

TEST_F(WrappedGroupKeyTest, FromJsonRefusesEveryFormatFault) {
    using Mutation = std::function<void(Json&)>;
    const std::string padded = b64(Bytes(32, 1)) + "=";
    std::string trailingBits = b64(Bytes(32, 0));
    trailingBits.back() = 'B';  // the last character's unused bits are not zero
    const Mutation cases[] = {
        [](Json& j) { j["tenth"] = "x"; },
        [](Json& j) { j["v"] = 2; },
        [](Json& j) { j["v"] = 1.0; },
        [](Json& j) { j["keyEpoch"] = 0; },
        [](Json& j) { j["keyEpoch"] = kMaxSafeInteger + 1; },
        [](Json& j) { j["keyEpoch"] = 1.5; },
        [](Json& j) { j["keyEpoch"] = "3"; },
        [](Json& j) { j.erase("nonce"); },
        [](Json& j) { j.erase("nonce"); j["nonce2"] = "x"; },
        [&](Json& j) { j["senderId"] = padded; },
        [&](Json& j) { j["recipientKey"] = trailingBits; },
        [](Json& j) { j["ciphertext"] = b64(Bytes(47)); },
        [](Json& j) { j["ciphertext"] = b64(Bytes(49)); },
        [](Json& j) { j["nonce"] = b64(Bytes(16)); },
        [](Json& j) { j["signature"] = b64(Bytes(63)); },
        [](Json& j) { j["ephemeralKey"] = nullptr; },
        [](Json& j) { j["recipientId"] = "+/" + j["recipientId"].get<std::string>().substr(2); },
        [](Json& j) { j = Json::array({j}); },
    };
    const Json good = wrapForMember().toJson();
    EXPECT_NO_THROW((void)WrappedGroupKey::fromJson(good));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        Json j = good;
        cases[i](j);
        expectError([&] { (void)WrappedGroupKey::fromJson(j); }, "群密钥封装格式无效");
    }
}

TEST_F(WrappedGroupKeyTest, WrapParameters) {
    const std::string recipientKey = memberKeys.encryptionPublicKey;
    const struct {
        Bytes key;
        std::int64_t epoch;
        std::string recipientId;
        std::string recipientKey;
        const char* message;
    } cases[] = {
        {Bytes(31), 3, member.deviceId, recipientKey, "群密钥参数无效"},
        {Bytes(32), 0, member.deviceId, recipientKey, "群密钥参数无效"},
        {Bytes(32), kMaxSafeInteger + 1, member.deviceId, recipientKey, "群密钥参数无效"},
        {Bytes(32), 3, b64(Bytes(31)), recipientKey, "群密钥参数无效"},
        {Bytes(32), 3, "*", recipientKey, "群密钥参数无效"},
        {Bytes(32), 3, member.deviceId, recipientKey + "=", "密钥接收身份无效"},
        {Bytes(32), 3, member.deviceId, b64(Bytes(31)), "密钥接收身份无效"},
        {Bytes(32), 3, member.deviceId, b64(Bytes(32)), "密钥协商失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expectError([&] { (void)wrapGroupKey(crypto, groupId, c.key, c.epoch, c.recipientId, c.recipientKey, owner); },
                    c.message);
    }
    EXPECT_NO_THROW((void)wrapGroupKey(crypto, groupId, key, kMaxSafeInteger, member.deviceId, recipientKey, owner));
}

TEST_F(WrappedGroupKeyTest, UnwrapRefusals) {
    const std::string refused = "群密钥签名或接收身份无效";
    const WrappedGroupKey w = wrapForMember();
    const Identity stranger = crypto.identity();

    // Signed by a member that is not the owner: valid for that member, refused all the same.
    const WrappedGroupKey byMember =
        wrapGroupKey(crypto, groupId, key, 3, member.deviceId, memberKeys.encryptionPublicKey, stranger);
    expectError([&] { (void)unwrap(byMember, stranger, memberKeys); }, refused);
    // The owner's device ID with another key in the member list.
    expectError([&] { (void)unwrap(w, stranger, memberKeys); }, refused);
    // Addressed to another device.
    WrappedGroupKey other = w;
    other.recipientId = stranger.deviceId;
    expectError([&] { (void)unwrap(resigned(other, owner), owner, memberKeys); }, refused);
    // Addressed to this device's older encryption key.
    const EncryptionIdentity newerKeys = crypto.encryptionIdentity();
    expectError([&] { (void)unwrap(w, owner, newerKeys); }, refused);
    // Any changed field or another group breaks the signature.
    WrappedGroupKey changed = w;
    changed.keyEpoch = 4;
    expectError([&] { (void)unwrap(changed, owner, memberKeys); }, refused);
    expectError([&] { (void)unwrapGroupKey(crypto, memberKeys, owner.deviceId, "group-2", owner.publicKey, member, w); },
                refused);
    // The format is checked first.
    WrappedGroupKey shortCipher = w;
    shortCipher.ciphertext = b64(Bytes(47));
    expectError([&] { (void)unwrap(shortCipher, owner, memberKeys); }, "群密钥封装格式无效");

    // The local key pair must match the identity record.
    EncryptionIdentity mismatched = crypto.encryptionIdentity();
    mismatched.encryptionPublicKey = memberKeys.encryptionPublicKey;
    expectError([&] { (void)unwrap(w, owner, mismatched); }, "本机密钥分发身份不一致");

    // An all-zero ephemeral key, properly signed, fails the key agreement.
    WrappedGroupKey zero = w;
    zero.ephemeralKey = b64(Bytes(32));
    expectError([&] { (void)unwrap(resigned(zero, owner), owner, memberKeys); }, "密钥协商失败");

    // A tampered ciphertext under a valid signature fails authenticated decryption.
    WrappedGroupKey tampered = w;
    Bytes sealed = unb64(w.ciphertext);
    sealed[0] ^= 1;
    tampered.ciphertext = b64(sealed);
    EXPECT_THROW((void)unwrap(resigned(tampered, owner), owner, memberKeys), CryptoError);
}

}  // namespace
}  // namespace hushwren
