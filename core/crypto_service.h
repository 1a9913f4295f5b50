// The single place where the client derives its device identities, seals payloads into signed
// envelopes and opens envelopes from other members. It holds no mutable state besides its clock,
// so its operations may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/envelope.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/wrapped_group_key.h"

namespace hushwren {

class CryptoService {
public:
    using Clock = std::function<std::int64_t()>;  // wall clock, milliseconds since the epoch

    explicit CryptoService(Clock nowMs = {});

    // With no seed, 32 fresh random bytes. A seed of another length raises "身份密钥损坏".
    [[nodiscard]] Identity identity(const std::optional<Bytes>& seed = std::nullopt) const;
    // With no seed, 32 fresh random bytes. Another length raises "密钥分发身份损坏".
    [[nodiscard]] EncryptionIdentity encryptionIdentity(const std::optional<Bytes>& seed = std::nullopt) const;

    [[nodiscard]] std::string sign(const Identity& identity, std::string_view text) const;
    // Malformed base64 in the key or signature raises FormatError instead of returning false.
    [[nodiscard]] bool verify(std::string_view publicKey, std::string_view text, std::string_view signature) const;
    [[nodiscard]] std::string hash(ByteView bytes) const;

    // Seals a text payload {"text", "createdAt" = now, "senderName", "replyTo" when replying}.
    [[nodiscard]] Envelope encrypt(const std::string& groupId, ByteView key, const Identity& identity,
                                   std::int64_t keyEpoch, const std::string& messageId,
                                   const std::optional<std::string>& replyToMessageId,
                                   const std::string& senderName, const std::string& text) const;
    [[nodiscard]] Envelope encryptPayload(const std::string& groupId, ByteView key, const Identity& identity,
                                          std::int64_t keyEpoch, const std::string& messageId,
                                          const Json& payload) const;
    // Opens an envelope with the group key of its own epoch and the sender's public key from the
    // member list. Raises FormatError for a broken rule and CryptoError when AES-GCM
    // authentication fails.
    [[nodiscard]] Json decrypt(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                               std::string_view expectedGroupId) const;
    // Opens an envelope whose signature was checked when it was written to this device (by history
    // sync, peer delivery or this device's own sealing): every check of decrypt but the signature.
    // AES-GCM still authenticates the ciphertext under the group key.
    [[nodiscard]] Json decryptStored(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                                     std::string_view expectedGroupId) const;
    void validatePayload(const Json& payload) const;

    // The alias rotation state as stored: {"v": 1, "nonce", "ciphertext"}, sealed under a key
    // derived from the identity seed, so that only this device can read or forge it.
    [[nodiscard]] std::string sealAliasState(const Identity& identity, const Json& state) const;
    // Any failure raises FormatError(AliasRotationState::kUnreadableMessage).
    [[nodiscard]] Json openAliasState(const Identity& identity, std::string_view sealed) const;

    // Wraps a 32-byte group key for one member's X25519 key, signed by the owner's identity, and
    // unwraps this device's copy after checking sender, recipient and signature
    // (group_key_wrapping.h has the rules and messages).
    [[nodiscard]] WrappedGroupKey wrapGroupKey(const std::string& groupId, ByteView groupKey, std::int64_t keyEpoch,
                                               const std::string& recipientId, const std::string& recipientKey,
                                               const Identity& identity) const;
    [[nodiscard]] SecretBytes unwrapGroupKey(const EncryptionIdentity& encryptionIdentity,
                                             const std::string& expectedSenderId, const std::string& groupId,
                                             const std::string& senderPublicKey, const Identity& identity,
                                             const WrappedGroupKey& wrapped) const;

    [[nodiscard]] std::int64_t now() const { return clock_(); }

private:
    [[nodiscard]] Json open(const Envelope& envelope, ByteView key, std::string_view senderPublicKey,
                            std::string_view expectedGroupId, bool checkSignature) const;

    Clock clock_;
};

}  // namespace hushwren
