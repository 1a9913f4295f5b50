// Which members receive a wrapped group key.
#include "core/key_recipient.h"

#include <gtest/gtest.h>

namespace hushwren {
namespace {

// Each row changes one property of a member, checked against a group minimum of 10 and an optional
// stored floor. In these cases a member is eligible only with an encryption key, protocol 2,
// privacy epoch 2, and a build at or above the higher of the two minimums. For example, build 10
// passes with no floor but fails once the floor raises the minimum to 11.
TEST(KeyRecipientTest, Eligibility) {
    Group group;
    group.minClientBuild = 10;
    const Json floor11 = *parseJson(R"({"minClientBuild":11})");
    const Json noFloor = Json::object();
    const struct {
        const char* name;
        std::optional<std::string> encryptionKey;
        std::int64_t build, protocol, privacy;
        const Json& floor;
        bool eligible;
    } cases[] = {
        {"current member", "k", 12, 2, 2, floor11, true},
        {"at the floor", "k", 11, 2, 2, floor11, true},
        {"below the floor", "k", 10, 2, 2, floor11, false},
        {"at the group minimum, no floor", "k", 10, 2, 2, noFloor, true},
        {"below the group minimum", "k", 9, 2, 2, noFloor, false},
        {"no encryption key", std::nullopt, 12, 2, 2, floor11, false},
        {"protocol 1", "k", 12, 1, 2, floor11, false},
        {"privacy epoch 3", "k", 12, 2, 3, floor11, false},
    };
    for (const auto& c : cases) {
        Member m;
        m.encryptionPublicKey = c.encryptionKey;
        m.clientBuild = c.build;
        m.protocolVersion = c.protocol;
        m.privacyEpoch = c.privacy;
        // The case name goes into the failure output so a failing row can be identified.
        EXPECT_EQ(isEligibleKeyRecipient(group, m, c.floor), c.eligible) << c.name;
    }
}

}  // namespace
}  // namespace hushwren
