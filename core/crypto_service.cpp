/*
 * Creates signing and key-exchange identities, signs and verifies text, and seals and opens
 * message envelopes with AES-GCM. encryptPayload validates the payload, encrypts it with the
 * envelope's AAD and then signs the finished envelope. open reverses this: it checks the group,
 * the binding of the sender key and the signature before decrypting, then validates the payload
 * again. Plaintext buffers are zeroed once they are no longer needed, and the clock can be
 * injected, with the system clock used when none is given.
 */
#include "core/crypto_service.h"

#include <chrono>

#include "core/base64.h"
#include "core/compact_json.h"
#include "core/errors.h"
#include "core/message_payload.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/text.h"

namespace hushwren {
namespace {

std::int64_t systemNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* kAuthFailed = "消息身份验证失败";

// A sender key with the device ID it stands for (the hash of the key).
struct SenderBinding {
    std::string publicKeyText;
    Bytes publicKey;
    std::string deviceId;
};

// The binding of a sender key, remembered for the last few keys this thread met (a chat's
// envelopes come from a handful of senders); none for a key that is not base64.
const SenderBinding* senderBinding(const CryptoService& crypto, std::string_view publicKeyText) {
    // The cache is per thread and holds at most eight bindings, dropping the oldest first. The
    // returned pointer points into the vector and stays valid only until this thread adds another
    // key.
    constexpr std::size_t kRemembered = 8;
    thread_local std::vector<SenderBinding> recent;
    for (const auto& binding : recent) {
        if (binding.publicKeyText == publicKeyText) return &binding;
    }
    auto publicKey = tryUnb64(publicKeyText);
    if (!publicKey) return nullptr;
    // The device ID is the base64url SHA-256 of the decoded key, the same value identity()
    // computes for its own key.
    std::string deviceId = crypto.hash(*publicKey);
    if (recent.size() >= kRemembered) recent.erase(recent.begin());
    recent.push_back(SenderBinding{std::string(publicKeyText), std::move(*publicKey), std::move(deviceId)});
    return &recent.back();
}

}  // namespace

// An empty clock falls back to the system clock, in milliseconds since the epoch.
CryptoService::CryptoService(Clock nowMs) : clock_(nowMs ? std::move(nowMs) : Clock(systemNowMs)) {}

Identity CryptoService::identity(const std::optional<Bytes>& seed) const {
    // A given seed must be exactly kEd25519KeySize bytes; without one, a random seed is drawn.
    if (seed && seed->size() != kEd25519KeySize) throw FormatError("身份密钥损坏");
    Identity id;
    id.seed = SecretBytes(seed ? *seed : randomBytes(kEd25519KeySize));
    id.signer = std::make_shared<const Ed25519PrivateKey>(id.seed.view());
    id.publicKey = b64(id.signer->publicKey());
    id.deviceId = hash(id.signer->publicKey());
    return id;
}

EncryptionIdentity CryptoService::encryptionIdentity(const std::optional<Bytes>& seed) const {
    if (seed && seed->size() != kX25519KeySize) throw FormatError("密钥分发身份损坏");
    EncryptionIdentity id;
    id.seed = SecretBytes(seed ? *seed : randomBytes(kX25519KeySize));
    id.encryptionPublicKey = b64(x25519PublicKey(id.seed.view()));
    return id;
}

std::string CryptoService::sign(const Identity& identity, std::string_view text) const {
    // Uses the prepared signer when there is one; otherwise signs directly from the seed.
    if (identity.signer) return b64(identity.signer->sign(asBytes(text)));
    return b64(ed25519Sign(identity.seed.view(), asBytes(text)));
}

bool CryptoService::verify(std::string_view publicKey, std::string_view text, std::string_view signature) const {
    // unb64 raises FormatError on text that is not valid base64url, so malformed input throws
    // instead of returning false.
    const Bytes key = unb64(publicKey);
    const Bytes sig = unb64(signature);
    return ed25519Verify(key, asBytes(text), sig);
}

std::string CryptoService::hash(ByteView bytes) const { return b64(sha256(bytes)); }

Envelope CryptoService::encrypt(const std::string& groupId, ByteView key, const Identity& identity,
                                std::int64_t keyEpoch, const std::string& messageId,
                                const std::optional<std::string>& replyToMessageId, const std::string& senderName,
                                const std::string& text) const {
    return encryptPayload(groupId, key, identity, keyEpoch, messageId,
                          textPayload(text, now(), senderName, replyToMessageId));
}

Envelope CryptoService::encryptPayload(const std::string& groupId, ByteView key, const Identity& identity,
                                       std::int64_t keyEpoch, const std::string& messageId,
                                       const Json& payload) const {
    validateMessagePayload(payload);
    // These are the same payload checks open runs after decrypting, so a payload that fails them
    // is never sealed.
    checkReadReceiptBinding(payload, messageId);
    // The key epoch must be 0 to 2^53 - 1 and the key exactly kAesKeySize bytes.
    if (keyEpoch < 0 || keyEpoch > kMaxSafeInteger || key.size() != kAesKeySize) {
        throw FormatError("群密钥代次无效");
    }
    const Bytes nonce = randomBytes(kGcmNonceSize);
    Envelope envelope;
    envelope.groupId = groupId;
    envelope.messageId = messageId;
    envelope.senderId = identity.deviceId;
    envelope.keyEpoch = keyEpoch;
    std::string plaintext = dumpJson(payload);
    // The header fields are set before aad() is computed, and open computes it from the received
    // envelope, so both sides must see the same fields for decryption to succeed.
    const Bytes sealed = aesGcmEncrypt(key, nonce, asBytes(plaintext), asBytes(envelope.aad()));
    secureZero(plaintext);
    envelope.nonce = b64(nonce);
    envelope.ciphertext = b64(sealed);
    // Signing happens last, on the finished envelope, after the nonce and ciphertext have been
    // set.
    return envelope.withSignature(sign(identity, envelope.signingText()));
}

Json CryptoService::decrypt(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                            std::string_view expectedGroupId) const {
    // Incoming envelopes are checked against the signature as well as the group and the sender key
    // binding.
    return open(envelope, key, senderPublicKey, expectedGroupId, true);
}

Json CryptoService::decryptStored(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                                  std::string_view expectedGroupId) const {
    // Stored envelopes skip only the signature check; the group and the sender key binding are
    // still checked.
    return open(envelope, key, senderPublicKey, expectedGroupId, false);
}

Json CryptoService::open(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                         std::string_view expectedGroupId, bool checkSignature) const {
    // Every authentication failure raises the same message, so a caller cannot tell which check
    // failed.
    if (envelope.groupId != expectedGroupId) throw FormatError(kAuthFailed);
    const SenderBinding* sender = senderBinding(*this, senderPublicKey);
    if (!sender || sender->deviceId != envelope.senderId) throw FormatError(kAuthFailed);
    if (checkSignature) {
        const auto signature = tryUnb64(envelope.signature);
        if (!signature || !ed25519Verify(sender->publicKey, asBytes(envelope.signingText()), *signature)) {
            throw FormatError(kAuthFailed);
        }
    }
    const Bytes sealed = unb64(envelope.ciphertext);
    // Sealed data shorter than the tag cannot be GCM output, so it is rejected before decryption.
    if (sealed.size() < kGcmTagSize) throw FormatError("密文损坏");
    Bytes plain = aesGcmDecrypt(key, unb64(envelope.nonce), sealed, asBytes(envelope.aad()));
    std::string text(plain.begin(), plain.end());
    secureZero(plain);
    // Compact text takes the fast reader; anything else is parsed by the general parser.
    auto payload = parseJsonQuickly(text);
    secureZero(text);
    if (!payload || !payload->is_object()) throw FormatError("消息正文无效");
    validateMessagePayload(*payload);
    checkReadReceiptBinding(*payload, envelope.messageId);
    return std::move(*payload);
}

void CryptoService::validatePayload(const Json& payload) const { validateMessagePayload(payload); }

}  // namespace hushwren
