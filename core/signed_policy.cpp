/*
 * Verifies a published client policy. It runs the shared wire-form check under the policy label,
 * then a strict key-set and type check of the payload, field parsing by ClientPolicy, and a
 * freshness check at the given or current time. The original payload and signature texts are kept,
 * so toJson re-emits them unchanged.
 */
#include "core/signed_policy.h"

#include <array>

#include "core/crypto_service.h"
#include "core/errors.h"

namespace hushwren {
namespace {

constexpr std::array<std::string_view, 8> kPolicyKeys = {
    "v", "type", "minClientBuild", "protocolVersion", "privacyEpoch", "policyRevision", "issuedAt", "expiresAt"};

bool isPolicyPayload(const Json& payload) {
    // Equal size plus the presence of all eight keys means the payload has exactly these keys and
    // no others.
    if (payload.size() != kPolicyKeys.size()) return false;
    for (const auto key : kPolicyKeys) {
        if (!payload.contains(key)) return false;
    }
    const auto& v = payload["v"];
    const auto& type = payload["type"];
    return isJsonInteger(v) && v == 1 && type.is_string() && type == "policy";
}

}  // namespace

SignedPolicy SignedPolicy::verify(const Json& wire, const CryptoService& crypto, std::string_view policyKey,
                                  std::optional<std::int64_t> nowMs) {
    auto checked = checkSignedWireForm(wire, kPolicyLabel, policyKey, crypto);
    if (!isPolicyPayload(checked.content)) throw FormatError("安全策略格式无效");
    SignedPolicy result;
    result.policy = ClientPolicy::fromJson(checked.content);
    // An explicit nowMs overrides the crypto service's clock, which lets a caller check the window
    // at a chosen time.
    result.policy.requireFreshAt(nowMs ? *nowMs : crypto.now());
    result.payload = std::move(checked.form.payload);
    result.signature = std::move(checked.form.signature);
    return result;
}

}  // namespace hushwren
