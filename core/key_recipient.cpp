/*
 * The required build is the larger of the group's minimum and the policy floor's, so minimums 5
 * and 8 require build 8. The member also needs an X25519 key and an exact protocol and epoch
 * match.
 */
#include "core/key_recipient.h"

#include <algorithm>

#include "core/client_policy.h"
#include "core/policy_floor.h"

namespace hushwren {

bool isEligibleKeyRecipient(const Group& group, const Member& member, const Json& policyFloor) {
    const std::int64_t minimum = std::max(group.minClientBuild, policyFloorValue(policyFloor, "minClientBuild"));
    return member.encryptionPublicKey.has_value() && member.clientBuild >= minimum &&
           member.protocolVersion == kProtocolVersion && member.privacyEpoch == kPrivacyEpoch;
}

}  // namespace hushwren
