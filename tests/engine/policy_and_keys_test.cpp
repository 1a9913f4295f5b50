// The participation policy and group keys against the reference service: a raised minimum build
// blocks participation for good (the floor survives restarts), the policy ends when either clock
// says so, and the owner grants the key to a member whose encryption key was enrolled late.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/participation_block.h"
#include "core/wrapped_group_key.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/service_client.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::failureMessage;
using testing::reconfigureService;
using testing::runUntil;

class PolicyAndKeysTest : public ::testing::Test {
protected:
    testing::ServiceProcess service;
};

TEST_F(PolicyAndKeysTest, ARaisedMinimumBuildBlocksForGood) {
    Device alice(service, "alice");
    alice.start();
    reconfigureService(service, "policy.minClientBuild", 13);
    await(alice->refreshPolicy());
    EXPECT_FALSE(alice->participationAllowed());
    ASSERT_TRUE(alice->policyBlock());
    EXPECT_FALSE(alice->policyBlock()->retryable());
    EXPECT_EQ(alice->error().value_or(""), std::string(kUpdateRequiredMessage));
    EXPECT_EQ(failureMessage(alice->createGroup("blocked")), std::string(kUpdateRequiredMessage));

    // The floor remembers the demand: after a restart the block is there before any request, and
    // a service that goes back to an older policy does not lift it.
    reconfigureService(service, "policy.minClientBuild", 12);
    alice.restart(false);
    EXPECT_TRUE(alice->policyBlock());
    await(alice->refreshPolicy());
    EXPECT_FALSE(alice->participationAllowed());
    EXPECT_EQ(alice->error().value_or(""), std::string(kUpdateRequiredMessage));
}

TEST_F(PolicyAndKeysTest, ThePolicyEndsWhenEitherClockSaysSo) {
    Device alice(service, "alice");
    alice.start();
    ASSERT_TRUE(alice->participationAllowed());

    // Setting the wall clock forward past the policy's life ends participation at once...
    alice.clocks().wall = 16 * 60 * 1000;
    EXPECT_FALSE(alice->participationAllowed());
    EXPECT_EQ(failureMessage(alice->createGroup("late")), std::string(kNotVerifiedMessage));
    // ...and setting it back does not bring it back without a new verified policy.
    alice.clocks().wall = 0;
    EXPECT_FALSE(alice->participationAllowed());
    await(alice->refreshPolicy());
    EXPECT_TRUE(alice->participationAllowed()) << alice->error().value_or("");

    // Setting the wall clock back cannot extend a policy: the monotonic clock ends it too.
    alice.clocks().wall = -60 * 60 * 1000;
    alice.clocks().monotonic = 16 * 60 * 1000;
    EXPECT_FALSE(alice->participationAllowed());
}

TEST_F(PolicyAndKeysTest, TheOwnerGrantsTheKeyToALateEnrolledMember) {
    Device owner(service, "owner");
    owner.start();
    const Group group = await(owner->createGroup("grants"));
    const Invite invite = await(owner->createInvite(group));

    // Carol joins from a device that has not enrolled an encryption key yet.
    testing::Harness harness({service.host(), service.port(), service.caFile(), service.accessCode(), {}});
    testing::TestDevice carol;
    const auto joined = harness.call(carol, "POST", "/v1/groups/" + group.groupId + "/join",
                                     Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", 1}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    await(owner->openGroup(owner.group(group.groupId)));
    await(owner->grantPendingKeys());
    const auto before = harness.call(carol, "GET", "/v1/groups/" + group.groupId + "/keys");
    EXPECT_TRUE(before.json["wrappedKey"].is_null()) << before.body;

    // Once she enrols, the owner's next member refresh wraps the key for her.
    const auto enrolled = harness.call(carol, "POST", "/v1/devices",
                                       Json{{"displayName", "临时·CAROL2"},
                                            {"encryptionPublicKey", carol.encryption().encryptionPublicKey}});
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    await(owner->grantPendingKeys());
    const auto after = harness.call(carol, "GET", "/v1/groups/" + group.groupId + "/keys");
    ASSERT_TRUE(after.json["wrappedKey"].is_object()) << after.body;
    const SecretBytes unwrapped =
        carol.crypto().unwrapGroupKey(carol.encryption(), owner->identity().deviceId, group.groupId,
                                      owner->identity().publicKey, carol.identity(),
                                      WrappedGroupKey::fromJson(after.json["wrappedKey"]));
    EXPECT_EQ(b64(unwrapped.view()), b64(await(owner->store().groupKey(owner.group(group.groupId)))->view()));
}

}  // namespace
}  // namespace hushwren
