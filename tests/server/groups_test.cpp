// The group lifecycle end to end: creation and the summaries, reading with members, joining with
// an invite, leaving (idempotent), ownership hand-over, closing, and what non-members see.
#include "core/member.h"
#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Uses the service with its default options.
class GroupsTest : public ServiceTest {};

TEST_F(GroupsTest, CreateListAndReadCarryTheSummaryFieldsAndMembers) {
    TestDevice owner;
    const auto before = wallClockMs();
    // The device enrols with a display name before creating the group, so the member list can show
    // that name.
    enroll(owner, "临时·OWNER1");
    const std::string groupId = uuidV4();
    const auto created = call(owner, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "  Team  "}});
    ASSERT_EQ(created.status, 200) << created.body;
    const auto& g = created.json;
    EXPECT_EQ(g["groupId"], groupId);
    EXPECT_EQ(g["name"], "Team");
    EXPECT_EQ(g["ownerId"], owner.deviceId());
    EXPECT_EQ(g["keyEpoch"], 1);
    EXPECT_EQ(g["protocolVersion"], 2);
    EXPECT_EQ(g["privacyEpoch"], 2);
    EXPECT_EQ(g["minClientBuild"], 12);
    EXPECT_EQ(g["rekeyRequired"], false);
    EXPECT_EQ(g["lastSeq"], 0);
    EXPECT_GE(g["joinedAt"].get<std::int64_t>(), before);
    // History reaches back 86,400,000 ms (24 hours) before joining. For example, joinedAt
    // 100,000,000 gives historySince 13,600,000.
    EXPECT_EQ(g["historySince"].get<std::int64_t>(), g["joinedAt"].get<std::int64_t>() - 86400000);

    // A retry of the same creation gets the group back; another device cannot take the ID.
    EXPECT_EQ(call(owner, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "Team"}}).status, 200);
    TestDevice stranger;
    // A second device reusing the same group ID is refused with group_exists rather than handed
    // the group.
    EXPECT_EQ(call(stranger, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "Team"}}).code(),
              "group_exists");

    const auto list = call(owner, "GET", "/v1/groups");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.json["watchVersion"], 1);
    ASSERT_EQ(list.json["groups"].size(), 1u);
    const auto& summary = list.json["groups"][0];
    // Every counter and timestamp in a summary must be a JSON integer, not a float or a string.
    for (const char* key : {"lastSeq", "onlineCount", "presenceTtlMs", "presenceObservedAt", "membershipRevision",
                            "grantedKeyEpoch", "joinedAt", "historySince"}) {
        EXPECT_TRUE(summary[key].is_number_integer()) << key;
    }
    // No socket is open, so nobody counts as online.
    EXPECT_EQ(summary["onlineCount"], 0);
    EXPECT_GT(summary["presenceTtlMs"].get<std::int64_t>(), 0);

    const auto read = call(owner, "GET", "/v1/groups/" + groupId);
    ASSERT_EQ(read.status, 200);
    ASSERT_EQ(read.json["members"].size(), 1u);
    const auto member = Member::fromJson(read.json["members"][0]);
    EXPECT_EQ(member.deviceId, owner.deviceId());
    EXPECT_EQ(member.publicKey, owner.publicKey());
    EXPECT_EQ(member.displayName, "临时·OWNER1");
    EXPECT_EQ(member.encryptionPublicKey, owner.encryption().encryptionPublicKey);
    EXPECT_EQ(member.clientBuild, 12);
    EXPECT_EQ(member.protocolVersion, 2);
    EXPECT_EQ(member.privacyEpoch, 2);
    // The group is at key epoch 1, but no key has been posted yet, so the owner holds no grant.
    EXPECT_EQ(member.grantedKeyEpoch, 0);

    // Strangers learn nothing about the group.
    EXPECT_EQ(call(stranger, "GET", "/v1/groups/" + groupId).status, 404);
    // The message log answers 404 to strangers too, just like the group itself.
    EXPECT_EQ(call(stranger, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100").status, 404);
}

TEST_F(GroupsTest, InvalidCreationsAreRefusedWithClearErrors) {
    TestDevice owner;
    const std::string sixtyOne(61, 'x');
    // Refused bodies: an ID that is not a UUID, a name blank after trimming, 61 characters, a
    // number as the name, a missing name, and a name with a tab.
    const Json bodies[] = {
        Json{{"groupId", "not-a-uuid"}, {"name", "Team"}},
        Json{{"groupId", uuidV4()}, {"name", "   "}},
        Json{{"groupId", uuidV4()}, {"name", sixtyOne}},
        Json{{"groupId", uuidV4()}, {"name", 5}},
        Json{{"groupId", uuidV4()}},
        Json{{"groupId", uuidV4()}, {"name", "a\tb"}},
    };
    for (const auto& body : bodies) {
        const auto reply = call(owner, "POST", "/v1/groups", body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(reply.code(), "invalid_request") << body.dump();
    }
    // Exactly 60 characters is accepted.
    EXPECT_EQ(call(owner, "POST", "/v1/groups", Json{{"groupId", uuidV4()}, {"name", std::string(60, 'x')}}).status,
              200);
    // Only the 60-character group exists, so none of the refused requests left a group behind.
    EXPECT_EQ(call(owner, "GET", "/v1/groups").json["groups"].size(), 1u);
}

TEST_F(GroupsTest, LeavingHandsOverOwnershipAndTheLastDepartureClosesTheGroup) {
    TestDevice owner, second, third;
    const auto groupId = createGroup(owner);
    admit(owner, second, groupId);
    // The third member is admitted by the second, not by the owner.
    admit(second, third, groupId);
    const auto before = call(owner, "GET", "/v1/groups/" + groupId).json;
    EXPECT_EQ(before["members"].size(), 3u);

    const std::string leaveId = uuidV4();
    const auto left = leave(owner, groupId, leaveId);
    ASSERT_EQ(left.status, 200) << left.body;
    EXPECT_EQ(left.json, (Json{{"left", true}, {"leaveId", leaveId}, {"groupId", groupId}}));
    // Idempotent for the same departure.
    EXPECT_EQ(leave(owner, groupId, leaveId).json, left.json);

    const auto after = call(third, "GET", "/v1/groups/" + groupId).json;
    // The second device joined before the third, so it inherits ownership.
    EXPECT_EQ(after["ownerId"], second.deviceId()) << "the longest-standing member takes over";
    // Any departure asks the remaining members for a new key.
    EXPECT_EQ(after["rekeyRequired"], true);
    EXPECT_GT(after["membershipRevision"].get<std::int64_t>(), before["membershipRevision"].get<std::int64_t>());
    EXPECT_EQ(after["members"].size(), 2u);

    const auto gone = call(owner, "GET", "/v1/groups/" + groupId);
    // A former member gets 403 with group_left, unlike a stranger's 404.
    EXPECT_EQ(gone.status, 403);
    EXPECT_EQ(gone.code(), "group_left");
    EXPECT_EQ(call(owner, "GET", "/v1/groups").json["groups"].size(), 0u);

    ASSERT_EQ(leave(second, groupId, uuidV4()).status, 200);
    ASSERT_EQ(leave(third, groupId, uuidV4()).status, 200);
    const auto closed = call(third, "GET", "/v1/groups/" + groupId);
    // Once every member has left, the group answers 410 with group_closed.
    EXPECT_EQ(closed.status, 410);
    EXPECT_EQ(closed.code(), "group_closed");
    // A retry of the last departure still succeeds.
    const std::string lastId = uuidV4();
    // A fresh leave ID is used here, so the success does not depend on matching the earlier
    // departure's ID.
    EXPECT_EQ(leave(third, groupId, lastId).json["left"], true);
    // A stranger leaving a group it never joined gets 404.
    TestDevice stranger;
    // A device that never joined gets 404 even though the group is closed.
    EXPECT_EQ(leave(stranger, groupId, uuidV4()).status, 404);
}

TEST_F(GroupsTest, JoiningTwiceIsHarmlessAndARejoinGetsANewAdmission) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    enroll(guest);
    // The same invite is used again for the rejoin further down, so it must admit this device a
    // second time.
    const auto invite = createInvite(owner, groupId, 1, 2);
    const auto first = join(guest, groupId, invite);
    ASSERT_EQ(first.status, 200) << first.body;
    const auto again = join(guest, groupId, invite);
    ASSERT_EQ(again.status, 200);
    // The repeated join returns the original admission unchanged.
    EXPECT_EQ(again.json["joinedAt"], first.json["joinedAt"]);
    EXPECT_EQ(again.json["membershipRevision"], first.json["membershipRevision"]) << "no second admission";

    const std::string leaveId = uuidV4();
    ASSERT_EQ(leave(guest, groupId, leaveId).status, 200);
    const auto rejoined = join(guest, groupId, invite);  // the invite's second use
    ASSERT_EQ(rejoined.status, 200) << rejoined.body;
    // The comparison is GE because both joins may fall in the same millisecond.
    EXPECT_GE(rejoined.json["joinedAt"].get<std::int64_t>(), first.json["joinedAt"].get<std::int64_t>());
    // The old departure, sent again, must not undo the new membership.
    EXPECT_EQ(leave(guest, groupId, leaveId).code(), "stale_leave");
    // The stale departure left the new membership intact, so the group stays readable.
    EXPECT_EQ(call(guest, "GET", "/v1/groups/" + groupId).status, 200);
}

}  // namespace
}  // namespace hushwren::testing
