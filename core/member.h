// One device in a group's member list. Invariant relied on when messages are opened:
// deviceId = b64(SHA-256(unb64(publicKey))).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace hushwren {

struct Member {
    std::string deviceId;
    std::string publicKey;
    std::string displayName;
    std::optional<std::string> encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t grantedKeyEpoch = 0;

    // Raises FormatError when a required text is missing or a field has the wrong JSON type.
    static Member fromJson(const Json& map);
    // The fields in declaration order; "encryptionPublicKey" is null when the device has none.
    [[nodiscard]] Json toJson() const;

    bool operator==(const Member&) const = default;
};

}  // namespace hushwren
