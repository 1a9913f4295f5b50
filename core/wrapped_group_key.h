// One group key wrapped by the owner for one member's X25519 key. The record is what the service
// stores and relays; it binds the key to the group, the epoch, both devices and the recipient's
// key through the context text, and the owner's Ed25519 signature covers all of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace hushwren {

struct WrappedGroupKey {
    std::int64_t keyEpoch = 0;
    std::string senderId;      // b64, 32 bytes: device ID of the wrapping owner
    std::string recipientId;   // b64, 32 bytes: device ID of the recipient
    std::string recipientKey;  // b64, 32 bytes: recipient's X25519 public key
    std::string ephemeralKey;  // b64, 32 bytes: one-time X25519 public key of this copy
    std::string nonce;         // b64, 12 bytes
    std::string ciphertext;    // b64, 48 bytes: the encrypted key and the tag
    std::string signature;     // b64, 64 bytes

    // Exactly the nine keys, "v" 1, "keyEpoch" a JSON integer from 1 to 2^53 - 1, every other value a
    // canonical b64 text of its size; else FormatError("群密钥封装格式无效").
    static WrappedGroupKey fromJson(const Json& json);
    // "v": 1 and the eight fields in declaration order.
    [[nodiscard]] Json toJson() const;

    // The record's own field rules (those fromJson applies after the keys); same message.
    void checkFormat() const;

    // "cedar-harbor-group-key-v1\n" groupId "\n" keyEpoch "\n" senderId "\n" recipientId "\n"
    // recipientKey "\n" ephemeralKey
    [[nodiscard]] std::string context(const std::string& groupId) const;
    // "cedar-harbor-group-key-wrap-v1\n" context "\n" nonce "\n" ciphertext
    [[nodiscard]] std::string signingText(const std::string& groupId) const;

    bool operator==(const WrappedGroupKey&) const = default;
};

}  // namespace hushwren
