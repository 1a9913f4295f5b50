// A chat space as a member's device stores it once joined: a fresh group ID, key epoch 1 and the
// protocol and policy values of this build, owned by another device. For tests and benchmarks that
// write a profile directly instead of joining through a service.
#pragma once

#include <string>
#include <utility>

#include "core/group.h"
#include "core/random.h"

namespace hushwren::testing {

inline Group joinedGroup(std::string name, std::string server, std::string ownerId) {
    Group group;
    group.groupId = uuidV4();
    group.server = std::move(server);
    group.name = std::move(name);
    group.ownerId = std::move(ownerId);
    group.createdAt = 1'700'000'000'000;
    group.keyEpoch = 1;
    group.protocolVersion = 2;
    group.privacyEpoch = 2;
    group.minClientBuild = 12;
    return group;
}

}  // namespace hushwren::testing
