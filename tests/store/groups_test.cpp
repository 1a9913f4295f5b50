// Groups and members: the merge rules of saveGroup, deleted groups that ignore service summaries
// unless a rejoin is in progress, and the own device's anonymous member rows.
#include "core/errors.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

// A baseline group with distinct values in every field that saveGroup merges, so each rule can be
// seen in the result.
Group storedGroup() {
    Group g = makeGroup();
    g.name = "stored";
    g.ownerId = "owner-1";
    g.createdAt = 1000;
    g.lastSeq = 10;
    g.keyEpoch = 2;
    g.membershipRevision = 3;
    g.rekeyRequired = true;
    g.protocolVersion = 2;
    g.privacyEpoch = 2;
    g.minClientBuild = 10;
    g.joinedAt = 50;
    g.historySince = 40;
    return g;
}

struct MergeCase {
    const char* name;
    std::int64_t keyEpoch;
    std::int64_t membershipRevision;
    // Whether the whole stored row is replaced by the incoming one before the per-field rules
    // apply.
    bool takesIdentityFields;  // name, owner, key epoch, rekey flag and revision come from the new copy
};
// Lets gtest print each case by its name instead of its raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class SaveGroupMerge : public DatabaseTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SaveGroupMerge, NeverGoesBack) {
    const auto& c = GetParam();
    const Group stored = storedGroup();
    db.saveGroup(stored);
    // saveGroup must leave this cursor alone, as the last check shows.
    db.ingestPage(stored, {}, 7, {}, {});  // cursor 7

    Group incoming = stored;
    incoming.name = "incoming";
    incoming.ownerId = "owner-2";
    incoming.createdAt = 2000;
    incoming.keyEpoch = c.keyEpoch;
    incoming.membershipRevision = c.membershipRevision;
    incoming.rekeyRequired = false;
    // Mixed: some larger, some smaller than stored; the larger always wins.
    incoming.lastSeq = 12;
    incoming.joinedAt = 45;
    incoming.historySince = 60;
    incoming.protocolVersion = 3;
    incoming.privacyEpoch = 1;
    incoming.minClientBuild = 11;
    db.saveGroup(incoming);

    // The incoming copy's identity fields win only when neither its key epoch nor its revision is
    // lower. lowerKeyEpoch (1, 9) loses despite revision 9 beating 3, and a tie counts as new.
    Group expected = c.takesIdentityFields ? incoming : stored;
    // The creation time stays 1000 in every case. joinedAt keeps the stored 50 over 45, and
    // privacyEpoch keeps 2 over 1.
    expected.createdAt = 1000;
    expected.lastSeq = 12;
    expected.joinedAt = 50;
    expected.historySince = 60;
    expected.protocolVersion = 3;
    expected.privacyEpoch = 2;
    expected.minClientBuild = 11;
    const auto groups = db.groups(stored.server);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], expected);
    // The cursor is still the 7 set by ingestPage.
    EXPECT_EQ(db.cursor(stored), 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveGroupMerge,
                         ::testing::Values(MergeCase{"lowerKeyEpoch", 1, 9, false},
                                           MergeCase{"lowerRevision", 5, 2, false},
                                           MergeCase{"equal", 2, 3, true}, MergeCase{"newer", 3, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the asked server's groups come back, newest createdAt first. The same ID "a" on another
// server is a separate row.
TEST_F(DatabaseTest, GroupsOfOneServerNewestFirst) {
    Group a = makeGroup("a");
    a.createdAt = 1;
    Group b = makeGroup("b");
    b.createdAt = 3;
    Group other = makeGroup("a", "https://b.example");
    for (const auto& g : {a, b, other}) db.saveGroup(g);
    const auto groups = db.groups("https://a.example");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].groupId, "b");
    EXPECT_EQ(groups[1].groupId, "a");
    EXPECT_EQ(db.groups("https://b.example").size(), 1u);
}

struct DeletedCase {
    const char* name;
    bool cleanupFinished;
    const char* rejoinLeaveId;  // "pending-rejoin:" record, or none
    bool saved;                 // saveGroup writes the row
};
void PrintTo(const DeletedCase& c, std::ostream* os) { *os << c.name; }

class DeletedGroupSummary : public DatabaseTest, public ::testing::WithParamInterface<DeletedCase> {};

// The group is deleted, its leave is confirmed, cleanup may finish, and a rejoin record may name a
// leave ID; then the service summary is saved again.
TEST_P(DeletedGroupSummary, IsIgnoredUnlessARejoinIsInProgress) {
    const auto& c = GetParam();
    const Group group = makeGroup();
    db.saveGroup(group);
    db.markGroupDeleted(group, "leave-1");
    db.confirmGroupLeft(group, "leave-1");
    if (c.cleanupFinished) db.finishGroupDeletion(group);
    if (c.rejoinLeaveId) {
        Json rejoin = {{"leaveId", c.rejoinLeaveId}, {"keyEpoch", 1}};
        // The rejoin record is keyed by "pending-rejoin:" and the group's storage ID.
        putState("pending-rejoin:" + group.storageId(), rejoin);
    }

    db.saveGroup(group);
    db.saveMembers(group, {Member{"dev", "pk", "name", std::nullopt, 12, 2, 2, 1}}, "own");
    // The row is written again only when cleanup has finished and the rejoin names the same leave
    // as the deletion, leave-1.
    EXPECT_EQ(db.groups(group.server).size(), c.saved ? 1u : 0u);
    EXPECT_EQ(db.isDeleted(group, true), !c.saved);
    // Members of a deleted group are never written, not even during a rejoin.
    EXPECT_TRUE(db.members(group).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletedGroupSummary,
                         ::testing::Values(DeletedCase{"noRejoin", true, nullptr, false},
                                           DeletedCase{"rejoinSameLeave", true, "leave-1", true},
                                           DeletedCase{"rejoinBeforeCleanup", false, "leave-1", false},
                                           DeletedCase{"rejoinOtherLeave", true, "leave-2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseTest, SaveMembersAnonymisesTheOwnDeviceAndKeepsMissingRows) {
    const Group group = makeGroup();
    db.saveGroup(group);
    db.saveMembers(group,
                   {Member{"a", "pk-a", "临时·AAAAAA", std::nullopt, 12, 2, 2, 1},
                    Member{"own", "pk-own", "临时·BBBBBB", "enc", 12, 2, 2, 1}},
                   "own");
    // The second call lists only "b", yet "a" and the own row stay, so saveMembers adds and
    // updates rows without removing any.
    db.saveMembers(group, {Member{"b", "pk-b", "临时·CCCCCC", std::nullopt, 12, 2, 2, 0}}, "own");

    const auto members = db.members(group);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].deviceId, "a");
    // The own device's row loses its display name but keeps its encryption key.
    EXPECT_EQ(members[1].displayName, "匿名成员");
    EXPECT_EQ(members[1].encryptionPublicKey, "enc");
    EXPECT_EQ(members[2].deviceId, "b");
    // The own device's original alias is not stored in any members row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE displayName='临时·BBBBBB'"), 0);
}

TEST_F(DatabaseTest, HasChatDataSeesGroupsOrMessages) {
    EXPECT_FALSE(db.hasChatData());
    const Group group = makeGroup();
    // A message whose group has no row still counts as chat data.
    db.queue(group, makeEnvelope(group, "m1"));  // a message without a group row
    EXPECT_TRUE(db.hasChatData());
}

TEST_F(DatabaseTest, CursorOfAMissingGroupIsAStateError) {
    // An unknown group's cursor throws StateError rather than reading as zero.
    EXPECT_THROW(db.cursor(makeGroup("absent")), StateError);
}

}  // namespace
}  // namespace hushwren::test
