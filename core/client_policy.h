// The client policy: the payload of a signed policy and the policy part of a participation ticket.
// It carries the client's own compatibility constants, the rule that decides whether a policy is
// acceptable to this build, and the time window every policy and ticket must sit in.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace hushwren {

// This build's compatibility values (also sent as request headers).
inline constexpr std::int64_t kClientBuild = 12;
inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::int64_t kPrivacyEpoch = 2;

// Clock skew tolerated on "issuedAt", and the longest life of a policy or ticket.
inline constexpr std::int64_t kMaxClockSkewMs = 30000;
inline constexpr std::int64_t kMaxPolicyLifetimeMs = 900000;

struct ClientPolicy {
    std::int64_t minClientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
    std::int64_t policyRevision = 0;
    std::int64_t issuedAt = 0;   // ms since the epoch
    std::int64_t expiresAt = 0;  // ms since the epoch

    // Reads the six integer fields by name; each must be a JSON integer from 1 to 2^53 - 1, else
    // FormatError("安全策略字段无效"). Other keys are not looked at.
    static ClientPolicy fromJson(const Json& map);
    // "v": 1, "type": "policy", then the six fields in declaration order.
    [[nodiscard]] Json toJson() const;

    // issuedAt < expiresAt, a life of at most 15 minutes, issued no more than 30 s after now,
    // and not yet expired at now.
    [[nodiscard]] bool isFreshAt(std::int64_t nowMs) const;
    // The same test, raising FormatError("安全凭证已过期或时间无效，请联网校准").
    void requireFreshAt(std::int64_t nowMs) const;

    // minClientBuild <= 12, protocolVersion 2 and privacyEpoch 2.
    [[nodiscard]] bool isAcceptable() const;

    bool operator==(const ClientPolicy&) const = default;
};

// An integer field of a policy or ticket payload: a JSON integer from 1 to 2^53 - 1, else
// FormatError("安全策略字段无效").
std::int64_t readPolicyInteger(const Json& payload, std::string_view key);

}  // namespace hushwren
