// A verified client policy: the signed wire form as the service published it, and the policy it
// carries. A SignedPolicy only comes out of verify, so holding one means the signature, the
// format and the time window were all checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_policy.h"
#include "core/json.h"
#include "core/signed_credential.h"

namespace hushwren {

class CryptoService;

struct SignedPolicy {
    std::string payload;
    std::string signature;
    ClientPolicy policy;

    // Checks the wire form under "cedar-harbor-policy-v1" with the policy-signing key; the payload
    // must hold exactly "v" 1, "type" "policy" and the six integer fields ("安全策略格式无效";
    // "安全策略字段无效" for a bad integer); then the time window at nowMs, which defaults to the
    // crypto service's wall clock. Raises FormatError.
    static SignedPolicy verify(const Json& wire, const CryptoService& crypto, std::string_view policyKey,
                               std::optional<std::int64_t> nowMs = std::nullopt);

    // {"payload", "signature"}
    [[nodiscard]] Json toJson() const { return SignedWireForm{payload, signature}.toJson(); }
};

}  // namespace hushwren
