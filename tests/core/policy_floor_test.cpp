// The policy floor rules: merging, the update demand, and the comparisons a refresh makes.
#include "core/policy_floor.h"

#include <gtest/gtest.h>

#include "credential_fixture.h"

namespace hushwren {
namespace {

using test::expectError;

// Dereferences parseJson's result with no check, so the text must parse.
Json parse(const char* text) { return *parseJson(text); }

// The merge keeps every stored key in its place and raises a value only when the policy's is
// higher. Keys the stored floor lacks are appended after the existing ones. Here the stored
// privacyEpoch 3, revision 9 and note stay, while build and protocol are added.
TEST(PolicyFloorTest, MergeOnlyRaisesAndKeepsOtherKeys) {
    const ClientPolicy policy = test::testPolicy(7);  // revision 7, build 12, protocol 2, privacy 2
    EXPECT_EQ(dumpJson(mergePolicyFloor(Json::object(), policy.toJson())),
              R"({"policyRevision":7,"minClientBuild":12,"protocolVersion":2,"privacyEpoch":2})");
    EXPECT_EQ(dumpJson(mergePolicyFloor(parse(R"({"privacyEpoch":3,"note":"x","policyRevision":9})"),
                                        policy.toJson())),
              R"({"privacyEpoch":3,"note":"x","policyRevision":9,"minClientBuild":12,"protocolVersion":2})");
    // A value of another type counts as 0; a missing stored floor is an empty one.
    EXPECT_EQ(mergePolicyFloor(parse(R"({"minClientBuild":"99"})"), policy.toJson())["minClientBuild"], 12);
    EXPECT_EQ(mergePolicyFloor(Json(), parse(R"({"policyRevision":3})"))["policyRevision"], 3);
}

// In these rows a floor demands an update when minClientBuild is above 12, or protocol or privacy
// epoch is above 2. A higher revision alone does not demand one, and neither does the non-integer
// 13.0.
TEST(PolicyFloorTest, FloorRequiresUpdate) {
    const struct {
        const char* floor;
        bool update;
    } cases[] = {
        {"{}", false},
        {R"({"minClientBuild":12,"protocolVersion":2,"privacyEpoch":2,"policyRevision":99})", false},
        {R"({"minClientBuild":13})", true},
        {R"({"protocolVersion":3})", true},
        {R"({"privacyEpoch":3})", true},
        {R"({"minClientBuild":13.0})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(floorRequiresUpdate(parse(c.floor)), c.update) << c.floor;
}

// All three checks compare a revision-6 policy with a server response. A higher revision means the
// policy is superseded, a higher minClientBuild means it was replaced, and a demanded privacy
// epoch of 3 is unmet. Each refusal carries its own message.
TEST(PolicyFloorTest, RefreshComparisons) {
    const ClientPolicy policy = test::testPolicy(6);
    expectError([&] { requirePolicyNotSuperseded(policy, parse(R"({"policyRevision":7})")); },
                "服务返回了已被替代的参与政策");
    expectError([&] { requirePolicyNotReplaced(policy, parse(R"({"minClientBuild":13})")); },
                "参与政策已被较新政策替代");
    expectError([&] { requirePolicyMeetsDemand(policy, parse(R"({"privacyEpoch":3})")); },
                "服务要求的更新尚未在签名政策中确认，请稍后重试");
    // Equal values and demands that are not integers pass.
    EXPECT_NO_THROW(requirePolicyNotSuperseded(policy, parse(R"({"policyRevision":6,"minClientBuild":12})")));
    EXPECT_NO_THROW(requirePolicyMeetsDemand(policy, parse(R"({"policyRevision":"9","minClientBuild":null})")));
    EXPECT_NO_THROW(requirePolicyMeetsDemand(policy, Json()));
}

// A floor at revision 7 covers the revision-7 policy. It covers neither a revision-9 policy nor a
// revision-7 policy whose build was raised to 13.
TEST(PolicyFloorTest, ObservedPolicyCoveredByTheFloor) {
    const Json floor = parse(R"({"policyRevision":7})");
    EXPECT_TRUE(floorCoversPolicy(floor, test::testPolicy(7)));
    EXPECT_FALSE(floorCoversPolicy(floor, test::testPolicy(9)));
    ClientPolicy newer = test::testPolicy(7);
    newer.minClientBuild = 13;
    EXPECT_FALSE(floorCoversPolicy(floor, newer));
}

}  // namespace
}  // namespace hushwren
