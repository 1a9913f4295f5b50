/*
 * Keeps a floor of four policy counters in a JSON object and checks client policies against it.
 * Reads go through integerOf, which accepts only JSON integers. policyFloorValue turns an absent
 * or non-integer entry into 0 for merging and for the update check, while policyFallsBelow skips
 * such entries so they never reject a policy. mergePolicyFloor takes the larger value for each
 * key, and the three require functions all use policyFallsBelow, differing only in the message
 * they throw.
 */
#include "core/policy_floor.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace hushwren {
namespace {

// A JSON integer as int64; unsigned values beyond int64 saturate. None for anything else.
std::optional<std::int64_t> integerOf(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !isJsonInteger(*it)) return std::nullopt;
    // An unsigned 2^64 - 1, for example, comes back as 2^63 - 1 instead of wrapping to a negative
    // value.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        constexpr auto max = std::numeric_limits<std::int64_t>::max();
        return v > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

std::int64_t policyField(const ClientPolicy& policy, std::string_view key) {
    if (key == "policyRevision") return policy.policyRevision;
    if (key == "minClientBuild") return policy.minClientBuild;
    if (key == "protocolVersion") return policy.protocolVersion;
    // Any key other than the first three maps to privacyEpoch; the callers here pass only
    // kPolicyFloorKeys.
    return policy.privacyEpoch;
}

}  // namespace

std::int64_t policyFloorValue(const Json& floor, std::string_view key) { return integerOf(floor, key).value_or(0); }

Json mergePolicyFloor(const Json& storedFloor, const Json& policy) {
    Json merged = storedFloor.is_object() ? storedFloor : Json::object();
    // All four keys are written even when neither side has them, so stored {"policyRevision": 4}
    // merged with a policy of revision 6 and build 10 yields 6, 10, 0 and 0.
    for (const auto key : kPolicyFloorKeys) {
        merged[std::string(key)] = std::max(policyFloorValue(storedFloor, key), policyFloorValue(policy, key));
    }
    return merged;
}

bool floorRequiresUpdate(const Json& floor) {
    return policyFloorValue(floor, "minClientBuild") > kClientBuild ||
           policyFloorValue(floor, "protocolVersion") >= kProtocolVersion + 1 ||
           policyFloorValue(floor, "privacyEpoch") >= kPrivacyEpoch + 1;
}

bool policyFallsBelow(const ClientPolicy& policy, const Json& reference) {
    return std::any_of(kPolicyFloorKeys.begin(), kPolicyFloorKeys.end(), [&](std::string_view key) {
        const auto value = integerOf(reference, key);
        return value && policyField(policy, key) < *value;
    });
}

bool floorCoversPolicy(const Json& floor, const ClientPolicy& policy) {
    return policyFloorValue(floor, "policyRevision") >= policy.policyRevision && policy.isAcceptable();
}

void requirePolicyMeetsDemand(const ClientPolicy& policy, const Json& demand) {
    if (policyFallsBelow(policy, demand)) throw FormatError("服务要求的更新尚未在签名政策中确认，请稍后重试");
}

void requirePolicyNotSuperseded(const ClientPolicy& policy, const Json& floor) {
    if (policyFallsBelow(policy, floor)) throw FormatError("服务返回了已被替代的参与政策");
}

void requirePolicyNotReplaced(const ClientPolicy& policy, const Json& mergedFloor) {
    if (policyFallsBelow(policy, mergedFloor)) throw FormatError("参与政策已被较新政策替代");
}

}  // namespace hushwren
