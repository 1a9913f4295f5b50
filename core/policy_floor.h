// The policy floor: the highest "policyRevision", "minClientBuild", "protocolVersion" and
// "privacyEpoch" of any policy accepted or observed so far, kept as a JSON object (missing keys
// count as 0). The floor only ever rises, so the client never goes back to an older, weaker
// policy. These are the pure rules; the store persists the floor and the engine keeps a copy.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/client_policy.h"
#include "core/json.h"

namespace hushwren {

// Name of the floor's local state entry.
inline constexpr std::string_view kPolicyFloorStateName = "client-policy-floor-v2";

// The four fields a floor tracks, in the order a new floor writes them.
inline constexpr std::array<std::string_view, 4> kPolicyFloorKeys = {"policyRevision", "minClientBuild",
                                                                     "protocolVersion", "privacyEpoch"};

// The floor's value for a key: its JSON integer, or 0 when missing or of another type.
std::int64_t policyFloorValue(const Json& floor, std::string_view key);

// The stored floor (an empty object when absent) with each of the four keys raised to the larger of
// its value and the policy's (both read as policyFloorValue). Other keys stay as they are. `policy`
// is a policy's toJson or another floor.
Json mergePolicyFloor(const Json& storedFloor, const Json& policy);

// The floor demands a newer client: "minClientBuild" > 12, "protocolVersion" >= 3 or
// "privacyEpoch" >= 3.
bool floorRequiresUpdate(const Json& floor);

// True when, for some of the four keys, `reference` holds a JSON integer above the policy's value.
// A demand whose value is not an integer and a floor's missing key therefore never count.
bool policyFallsBelow(const ClientPolicy& policy, const Json& reference);

// A policy seen from a peer or the own ticket changes nothing when the floor already holds its
// revision and the policy is acceptable to this build.
bool floorCoversPolicy(const Json& floor, const ClientPolicy& policy);

// The refresh checks of a fetched policy, each raising FormatError with its own message:
// against the service's upgrade demand ("服务要求的更新尚未在签名政策中确认，请稍后重试"),
// against the floor before merging ("服务返回了已被替代的参与政策") and against the merged floor
// ("参与政策已被较新政策替代").
void requirePolicyMeetsDemand(const ClientPolicy& policy, const Json& demand);
void requirePolicyNotSuperseded(const ClientPolicy& policy, const Json& floor);
void requirePolicyNotReplaced(const ClientPolicy& policy, const Json& mergedFloor);

}  // namespace hushwren
