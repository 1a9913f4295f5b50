/*
 * Wraps a group key for one recipient and unwraps it again, with both directions deriving the same
 * AES key through wrappingKey. wrapGroupKey pairs a fresh ephemeral private key with the
 * recipient's X25519 public key. unwrapGroupKey pairs the recipient's seed with the stored
 * ephemeral public key. The record's context string serves both as HKDF info and as AES-GCM
 * associated data. Unwrapping checks sender, recipient, signature and its own key pair before any
 * decryption.
 */
#include "core/group_key_wrapping.h"

#include <algorithm>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/random.h"

namespace hushwren {
namespace {

constexpr const char* kBadRecipient = "密钥接收身份无效";
constexpr const char* kAgreementFailed = "密钥协商失败";
constexpr const char* kBadSignatureOrRecipient = "群密钥签名或接收身份无效";

// HKDF-SHA256 of the X25519 secret between a private key and a peer public key (b64), with no salt
// and the context as info.
SecretBytes wrappingKey(ByteView privateKey, const std::string& peerKey, const std::string& context) {
    // A peer key that does not decode or is not kX25519KeySize long counts as a bad recipient,
    // before any agreement is tried.
    const auto peer = unb64Canonical(peerKey);
    if (!peer || peer->size() != kX25519KeySize) throw FormatError(kBadRecipient);
    Bytes secret;
    try {
        secret = x25519(privateKey, *peer);
    } catch (const CryptoError&) {
        throw FormatError(kAgreementFailed);
    }
    SecretBytes shared(std::move(secret));
    // An all-zero shared secret comes from a low-order peer key and is refused, so no derived key
    // is computable without a private key.
    const bool allZero = std::all_of(shared.bytes().begin(), shared.bytes().end(), [](auto b) { return b == 0; });
    if (shared.size() != kX25519KeySize || allZero) throw FormatError(kAgreementFailed);
    return SecretBytes(hkdfSha256(shared.view(), {}, asBytes(context), kAesKeySize));
}

}  // namespace

WrappedGroupKey wrapGroupKey(const CryptoService& crypto, const std::string& groupId, ByteView groupKey,
                             std::int64_t keyEpoch, const std::string& recipientId, const std::string& recipientKey,
                             const Identity& identity) {
    const auto recipient = tryUnb64(recipientId);
    // The recipient ID must decode to 32 bytes and the epoch must lie in [1, 2^53 - 1], so epoch 0
    // is never wrapped.
    if (groupKey.size() != kAesKeySize || keyEpoch < 1 || keyEpoch > kMaxSafeInteger || !recipient ||
        recipient->size() != 32) {
        throw FormatError("群密钥参数无效");
    }

    // A fresh ephemeral key per call gives two wraps of the same key for the same recipient
    // different ephemeral keys and ciphertexts.
    const SecretBytes ephemeral(randomBytes(kX25519KeySize));
    WrappedGroupKey w;
    w.keyEpoch = keyEpoch;
    w.senderId = identity.deviceId;
    w.recipientId = recipientId;
    w.recipientKey = recipientKey;
    w.ephemeralKey = b64(x25519PublicKey(ephemeral.view()));

    const std::string context = w.context(groupId);
    const SecretBytes key = wrappingKey(ephemeral.view(), recipientKey, context);
    const Bytes nonce = randomBytes(kGcmNonceSize);
    w.nonce = b64(nonce);
    w.ciphertext = b64(aesGcmEncrypt(key.view(), nonce, groupKey, asBytes(context)));
    // Signed only after every field of the record has been filled in.
    w.signature = crypto.sign(identity, w.signingText(groupId));
    return w;
}

SecretBytes unwrapGroupKey(const CryptoService& crypto, const EncryptionIdentity& encryptionIdentity,
                           const std::string& expectedSenderId, const std::string& groupId,
                           const std::string& senderPublicKey, const Identity& identity,
                           const WrappedGroupKey& wrapped) {
    wrapped.checkFormat();

    const auto senderKey = tryUnb64(senderPublicKey);
    // The sender must be the expected owner and equal the hash of the given Ed25519 key, so
    // another device's key fails. The recipient fields must name this device, and the signature
    // must verify.
    if (wrapped.senderId != expectedSenderId || !senderKey || crypto.hash(*senderKey) != wrapped.senderId ||
        wrapped.recipientId != identity.deviceId || wrapped.recipientKey != encryptionIdentity.encryptionPublicKey ||
        !ed25519Verify(*senderKey, asBytes(wrapped.signingText(groupId)), unb64(wrapped.signature))) {
        throw FormatError(kBadSignatureOrRecipient);
    }

    std::string ownPublicKey;
    try {
        // The public key is recomputed from the seed, so a stored encryptionPublicKey that does
        // not match is refused; a seed that cannot convert leaves the text empty and fails the
        // same way.
        ownPublicKey = b64(x25519PublicKey(encryptionIdentity.seed.view()));
    } catch (const CryptoError&) {
        // A seed of the wrong size cannot be the identity's key.
    }
    if (ownPublicKey.empty() || ownPublicKey != encryptionIdentity.encryptionPublicKey) {
        throw FormatError("本机密钥分发身份不一致");
    }

    const std::string context = wrapped.context(groupId);
    const SecretBytes key = wrappingKey(encryptionIdentity.seed.view(), wrapped.ephemeralKey, context);
    // A failed AES-GCM tag raises CryptoError from aesGcmDecrypt, which passes through unchanged.
    SecretBytes groupKey(aesGcmDecrypt(key.view(), unb64(wrapped.nonce), unb64(wrapped.ciphertext), asBytes(context)));
    if (groupKey.size() != kAesKeySize) throw FormatError("群密钥长度无效");
    return groupKey;
}

}  // namespace hushwren
