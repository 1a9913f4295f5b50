/*
 * Reads and writes the policy fields as JSON, and tests a policy against this build's constants
 * and the clock. Parsing, freshness and acceptability are separate calls, so a caller must run
 * each check it needs.
 */
#include "core/client_policy.h"

#include "core/errors.h"

namespace hushwren {

std::int64_t readPolicyInteger(const Json& payload, std::string_view key) {
    if (payload.is_object()) {
        const auto it = payload.find(key);
        if (it != payload.end()) {
            // A missing key, a non-integer and a value outside 1 to 2^53 - 1 all fall through to
            // the same error.
            if (const auto value = jsonInteger(*it, 1, kMaxSafeInteger)) return *value;
        }
    }
    throw FormatError("安全策略字段无效");
}

ClientPolicy ClientPolicy::fromJson(const Json& map) {
    ClientPolicy p;
    p.minClientBuild = readPolicyInteger(map, "minClientBuild");
    p.protocolVersion = readPolicyInteger(map, "protocolVersion");
    p.privacyEpoch = readPolicyInteger(map, "privacyEpoch");
    p.policyRevision = readPolicyInteger(map, "policyRevision");
    p.issuedAt = readPolicyInteger(map, "issuedAt");
    p.expiresAt = readPolicyInteger(map, "expiresAt");
    return p;
}

Json ClientPolicy::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["type"] = "policy";
    j["minClientBuild"] = minClientBuild;
    j["protocolVersion"] = protocolVersion;
    j["privacyEpoch"] = privacyEpoch;
    j["policyRevision"] = policyRevision;
    j["issuedAt"] = issuedAt;
    j["expiresAt"] = expiresAt;
    return j;
}

// Example: issuedAt 1000 and expiresAt 901000 give the longest life allowed, and the policy is
// then fresh for nowMs from -29000 to 900999.
bool ClientPolicy::isFreshAt(std::int64_t nowMs) const {
    // Written without sums on nowMs so that no clock value can overflow.
    return issuedAt < expiresAt && expiresAt - issuedAt <= kMaxPolicyLifetimeMs &&
           nowMs >= issuedAt - kMaxClockSkewMs && nowMs < expiresAt;
}

void ClientPolicy::requireFreshAt(std::int64_t nowMs) const {
    if (!isFreshAt(nowMs)) throw FormatError("安全凭证已过期或时间无效，请联网校准");
}

bool ClientPolicy::isAcceptable() const {
    // An older minimum build is accepted, but the protocol version and the privacy epoch must
    // match exactly.
    return minClientBuild <= kClientBuild && protocolVersion == kProtocolVersion && privacyEpoch == kPrivacyEpoch;
}

}  // namespace hushwren
