// Which members the owner wraps a group key for: a member with an X25519 key whose reported client
// build reaches both the group's minimum and the policy floor's, on protocol version 2 and privacy
// epoch 2. Members that fail it get no key until they update and re-enrol.
#pragma once

#include "core/group.h"
#include "core/json.h"
#include "core/member.h"

namespace hushwren {

// `policyFloor` is the engine's copy of the policy floor (missing "minClientBuild" counts as 0).
bool isEligibleKeyRecipient(const Group& group, const Member& member, const Json& policyFloor);

}  // namespace hushwren
