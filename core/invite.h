// An invite to a chat space: the group's identity, an admission secret and the group key of one
// epoch. Invites travel as links ("vellamor://join#" and base64url of the invite JSON), as the bare
// payload of such a link, or as the compact binary form that older clients wrote (read, never
// written). Parsing applies every rule in its fixed order and raises FormatError with the first
// broken rule's message, so a parsed Invite is always complete, unexpired and well formed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace hushwren {

// The service address normalisation: returns the canonical address or raises FormatError.
using AddressNormaliser = std::function<std::string(std::string_view)>;

struct InviteParseOptions {
    AddressNormaliser normalise;  // applied to every invite's address
    std::string defaultServer;    // the built-in default service address (compact form, flag 0)
    std::int64_t nowMs = 0;       // wall clock; an invite expiring at or before it is refused
};

struct Invite {
    std::string server;
    std::string groupId;
    std::string name;
    std::string inviteId;
    std::string secret;    // b64 of the 32-byte admission secret
    std::string groupKey;  // b64 of the 32-byte group key of epoch keyEpoch
    std::int64_t expiresAt = 0;
    std::int64_t keyEpoch = 0;         // 0 for a version-1 invite
    std::int64_t protocolVersion = 1;  // 1 for a version-1 invite
    std::int64_t privacyEpoch = 1;     // 1 for a version-1 invite
    std::int64_t minClientBuild = 0;   // 0 for a version-1 invite

    // Reads a link, a JSON payload or a compact payload.
    static Invite parse(std::string_view text, const InviteParseOptions& options);

    // The invite JSON, keys in their fixed order; version 1 when keyEpoch < 1.
    [[nodiscard]] Json toJson() const;
    // The invite link: kInviteLinkPrefix followed by b64 of the UTF-8 invite JSON.
    [[nodiscard]] std::string encode() const;

    bool operator==(const Invite&) const = default;
};

inline constexpr std::string_view kInviteLinkPrefix = "vellamor://join#";
inline constexpr std::size_t kMaxInviteTextLength = 8192;  // UTF-16 code units
inline constexpr std::size_t kMinCompactInviteSize = 107;
inline constexpr std::uint8_t kCompactInviteKind = 3;
inline constexpr std::size_t kMaxCompactAddressBytes = 2048;
// The name of a group invited to by a compact invite, which carries none.
inline constexpr const char* kCompactInviteName = "邀请的群聊";

}  // namespace hushwren
