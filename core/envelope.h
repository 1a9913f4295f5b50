// The signed, encrypted form of one message: identical in the service's log, the local database
// and on peer channels. Version 1 (no key epoch) is read for old history; version 2 carries the
// group key epoch in the associated data and the signing text.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace hushwren {

struct Envelope {
    std::string groupId;
    std::string messageId;
    std::string senderId;
    std::string nonce;       // b64 of the 12-byte AES-GCM nonce
    std::string ciphertext;  // b64 of ciphertext followed by the 16-byte tag
    std::string signature;   // b64 of the 64-byte Ed25519 signature over signingText()
    std::int64_t keyEpoch = 0;

    [[nodiscard]] int version() const { return keyEpoch == 0 ? 1 : 2; }

    // Checks, in order: version, key epoch, field types, lengths. Raises FormatError.
    static Envelope fromJson(const Json& json);
    // Parses JSON text first; text that is not a JSON object raises "消息格式无效".
    static Envelope fromJsonText(std::string_view text);
    [[nodiscard]] Json toJson() const;
    [[nodiscard]] std::string toJsonText() const { return dumpJson(toJson()); }

    [[nodiscard]] Envelope withSignature(std::string newSignature) const;
    [[nodiscard]] std::string aad() const;
    [[nodiscard]] std::string signingText() const;

    bool operator==(const Envelope&) const = default;
};

// Largest ciphertext text an envelope may carry.
inline constexpr std::size_t kMaxEnvelopeCiphertextChars = 12000;

}  // namespace hushwren
