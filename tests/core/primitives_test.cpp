// Published vectors, so that a wrong binding of a primitive cannot pass.
#include "core/primitives.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "test_util.h"

namespace hushwren {
namespace {

using test::hex;
using test::toHex;

struct Ed25519Vector {
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

TEST(Primitives, Ed25519MatchesRfc8032) {
    for (const auto& v : kEd25519Vectors) {
        SCOPED_TRACE(v.secret);
        EXPECT_EQ(toHex(ed25519PublicKey(hex(v.secret))), v.publicKey);
        EXPECT_EQ(toHex(ed25519Sign(hex(v.secret), hex(v.message))), v.signature);
        EXPECT_TRUE(ed25519Verify(hex(v.publicKey), hex(v.message), hex(v.signature)));
        Bytes tampered = hex(v.signature);
        tampered[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(hex(v.publicKey), hex(v.message), tampered));
    }
    EXPECT_FALSE(ed25519Verify(hex(kEd25519Vectors[0].publicKey), {}, Bytes(63)));
    EXPECT_FALSE(ed25519Verify(Bytes(31), {}, hex(kEd25519Vectors[0].signature)));
}

// Signatures that verification refuses: an unreduced S (as RFC 8032 requires) and, beyond RFC 8032,
// points of small order and non-canonical key encodings. An honest signer never makes these (its
// key and its R are multiples of the base point, of prime order), but they let one signature pass
// for many messages.
TEST(Primitives, Ed25519RefusesSmallOrderAndNonCanonicalPoints) {
    const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
    const std::string zeroScalar(64, '0');
    const Ed25519Vector& honest = kEd25519Vectors[1];
    const std::string honestS = std::string(honest.signature).substr(64);
    const struct {
        const char* name;
        std::string publicKey;
        std::string signature;
    } cases[] = {
        // R = identity, S = 0 "verifies" every message under the identity key.
        {"identity key and R", identity, identity + zeroScalar},
        {"small-order R", honest.publicKey, identity + honestS},
        // y = p + 1, the identity's encoding plus the field prime.
        {"non-canonical key", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         std::string(honest.signature)},
        // S + L, the same signature with a scalar that is not reduced.
        {"S not reduced", honest.publicKey,
         std::string(honest.signature).substr(0, 64) + "f52db7415978abc61b2c2eb6aeebfca0387b2eaeb4302aeeb00d291612bb0c10"},
    };
    for (const auto& c : cases) {
        for (const auto& message : {std::string(), std::string("72"), std::string("af82")}) {
            EXPECT_FALSE(ed25519Verify(hex(c.publicKey), hex(message), hex(c.signature))) << c.name << " " << message;
        }
    }
}

TEST(Primitives, X25519MatchesRfc7748) {
    // Section 5.2, first vector.
    EXPECT_EQ(toHex(x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                           hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // Section 6.1: both sides agree.
    const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(toHex(x25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(x25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(x25519(alice, x25519PublicKey(bob))), shared);
    EXPECT_EQ(toHex(x25519(bob, x25519PublicKey(alice))), shared);
    // A low-order peer key gives an all-zero secret, which is refused.
    EXPECT_THROW(x25519(alice, Bytes(32, 0)), CryptoError);
}

TEST(Primitives, HkdfMatchesRfc5869) {
    // Test case 1.
    EXPECT_EQ(toHex(hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Primitives, Sha256AndHmac) {
    EXPECT_EQ(toHex(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Primitives, AesGcmMatchesNistVector) {
    // Test case 16 of the original GCM paper (AES-256, with associated data).
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto iv = hex("cafebabefacedbaddecaf888");
    const auto plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const std::string expected =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b";
    const Bytes sealed = aesGcmEncrypt(key, iv, plain, aad);
    EXPECT_EQ(toHex(sealed), expected);
    EXPECT_EQ(aesGcmDecrypt(key, iv, sealed, aad), plain);

    // Any change of ciphertext, tag or associated data fails authentication.
    for (std::size_t at : {std::size_t{0}, sealed.size() - 1}) {
        Bytes bad = sealed;
        bad[at] ^= 0x80;
        EXPECT_THROW(aesGcmDecrypt(key, iv, bad, aad), CryptoError);
    }
    Bytes badAad = aad;
    badAad[0] ^= 1;
    EXPECT_THROW(aesGcmDecrypt(key, iv, sealed, badAad), CryptoError);
    // Test case 13: empty plaintext under the zero key gives only the tag.
    EXPECT_EQ(toHex(aesGcmEncrypt(Bytes(32), Bytes(12), {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
}

}  // namespace
}  // namespace hushwren
