// Group lifecycle against the reference service: creating and inviting (link and short code),
// joining and rejoining after a leave and after a delete, a join whose answer was lost, a leave made
// offline and confirmed at the next connection, and a deletion interrupted between its steps.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/group_key_names.h"
#include "core/random.h"
#include "services/store/local_store.h"
#include "tests/engine/engine_test_support.h"

namespace hushwren {
namespace {

using testing::await;
using testing::Device;
using testing::failureMessage;
using testing::makeGroupWith;
using testing::runUntil;

class GroupLifecycleTest : public ::testing::Test {
protected:
    testing::ServiceProcess service{testing::ServiceOptions{{}, {}, std::chrono::milliseconds(60000),
                                                            std::chrono::milliseconds(15000), true}};
};

bool holdsKey(Device& device, const Group& group) {
    return runUntil([&] { return device->canSendToGroup(device.group(group.groupId)); }, std::chrono::seconds(20));
}

std::optional<SecretBytes> storedKey(Device& device, const Group& group, std::optional<std::int64_t> epoch = {}) {
    return await(device->store().groupKey(group, epoch));
}

TEST_F(GroupLifecycleTest, CreateInviteByLinkAndShortCodeAndJoin) {
    Device owner(service, "owner"), alice(service, "alice"), bob(service, "bob");
    owner.start();
    alice.start();
    bob.start();

    EXPECT_EQ(failureMessage(owner->createGroup(std::string(61, 'x'))), "群名称需要 1～60 个字符");
    EXPECT_EQ(failureMessage(owner->createGroup("   ")), "群名称需要 1～60 个字符");

    const Group created = await(owner->createGroup("  周末  "));
    EXPECT_EQ(created.name, "周末");
    EXPECT_EQ(created.keyEpoch, 1);
    ASSERT_TRUE(storedKey(owner, created));

    // By link.
    const Invite invite = await(owner->createInvite(created));
    EXPECT_EQ(await(owner->store().invitations(created)).size(), 1u);
    const Group forAlice = await(alice->join(alice->parseInvite(invite.encode())));
    EXPECT_EQ(forAlice.groupId, created.groupId);
    EXPECT_TRUE(holdsKey(alice, created));
    EXPECT_EQ(b64(storedKey(alice, forAlice)->view()), invite.groupKey);

    // By short code: the service only ever sees the sealed invite.
    const std::string code = await(owner->shareInvite(await(owner->createInvite(created))));
    ASSERT_EQ(code.size(), 22u);
    const Invite resolved = await(bob->resolveInvite(code));
    EXPECT_EQ(resolved.groupId, created.groupId);
    await(bob->join(resolved));
    EXPECT_TRUE(holdsKey(bob, created));

    // The owner sees all three members once it refreshes the group.
    await(owner->openGroup(owner.group(created.groupId)));
    EXPECT_TRUE(runUntil([&] { return owner->members().size() == 3; }));

    // A revoked invite no longer admits anyone, and the failed join leaves nothing behind.
    Device carol(service, "carol");
    carol.start();
    const Invite revoked = await(owner->createInvite(created));
    await(owner->revokeInvite(created, revoked.inviteId));
    EXPECT_FALSE(failureMessage(carol->join(carol->parseInvite(revoked.encode()))).empty());
    Group placeholder = created;
    placeholder.server = carol->server();
    EXPECT_FALSE(storedKey(carol, placeholder));
    EXPECT_FALSE(await(carol->store().readState("pending-admission:" + placeholder.storageId())));
}

TEST_F(GroupLifecycleTest, AJoinWhoseAnswerWasLostCompletesFromTheGroupList) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const Group created = await(owner->createGroup("lost answer"));
    const Invite invite = await(owner->createInvite(created));

    // Alice's device prepared the join and the service admitted her, but the answer never came back.
    Group joining;
    joining.groupId = invite.groupId;
    joining.server = alice->server();
    joining.name = invite.name;
    joining.keyEpoch = invite.keyEpoch;
    joining.protocolVersion = 2;
    joining.privacyEpoch = 2;
    joining.minClientBuild = invite.minClientBuild;
    const std::int64_t joinedAt = QDateTime::currentMSecsSinceEpoch();
    await(alice->store().prepareGroupJoin(joining, std::nullopt, joinedAt, true));
    await(alice->store().savePendingKey(joining, SecretBytes(unb64(invite.groupKey))));
    await(alice->api()->request(QStringLiteral("POST"),
                                QStringLiteral("/v1/groups/%1/join").arg(QString::fromStdString(invite.groupId)),
                                Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", invite.keyEpoch}}));

    await(alice->refreshGroups());
    const Group joined = alice.group(created.groupId);
    ASSERT_TRUE(storedKey(alice, joined));
    EXPECT_FALSE(await(alice->store().readState("pending-admission:" + joined.storageId())));
    EXPECT_GE(joined.historySince, joinedAt - 86400000 - 1000);  // the admission floor came with it
    await(alice->openGroup(joined));
    EXPECT_TRUE(holdsKey(alice, created));
}

TEST_F(GroupLifecycleTest, LeaveRejoinDeleteAndRejoin) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group group = alice.group(groupId);

    // Leaving needs the chat open.
    EXPECT_EQ(failureMessage(alice->leaveActiveGroup(group.storageId())), "当前群已变化，请重新打开退群操作");
    await(alice->openGroup(group));
    EXPECT_TRUE(await(alice->leaveActiveGroup(group.storageId())));
    EXPECT_TRUE(alice->isGroupLeft(group));
    EXPECT_EQ(alice->pendingGroupLeaveCount(), 0);
    EXPECT_TRUE(alice->groups().empty());
    ASSERT_EQ(alice->leftGroups().size(), 1u);

    // The service marks the group for a new key; the owner rotates it by itself.
    await(owner->openGroup(owner.group(groupId)));
    ASSERT_TRUE(runUntil([&] { return owner.group(groupId).keyEpoch == 2 && owner->canSendToGroup(owner.group(groupId)); },
                         std::chrono::seconds(30)))
        << owner->error().value_or("");
    // The attempt's record goes last, after the new epoch is already in use.
    EXPECT_TRUE(runUntil(
        [&] { return !await(owner->store().readState(pendingRekeyStateName(owner.group(groupId).storageId()))); },
        std::chrono::seconds(10)));

    // Rejoining with an invite of the new epoch.
    const Invite second = await(owner->createInvite(owner.group(groupId)));
    const Group rejoined = await(alice->join(alice->parseInvite(second.encode())));
    EXPECT_EQ(rejoined.keyEpoch, 2);
    EXPECT_FALSE(alice->isGroupLeft(rejoined));
    EXPECT_TRUE(alice->departures().empty());
    EXPECT_TRUE(holdsKey(alice, rejoined));

    // Deleting removes every local trace, and the service learns of the departure.
    await(alice->deleteGroupLocallyAndLeave(rejoined.storageId()));
    EXPECT_TRUE(alice->groups().empty());
    EXPECT_TRUE(alice->leftGroups().empty());
    EXPECT_FALSE(storedKey(alice, rejoined));
    EXPECT_FALSE(storedKey(alice, rejoined, 1));
    const Json record = alice->departures().at(rejoined.storageId());
    EXPECT_EQ(record["deleted"], true);
    EXPECT_EQ(record["cleanupPending"], false);
    EXPECT_TRUE(runUntil([&] { return alice->departures().at(rejoined.storageId())["pending"] == false; }));

    // A deleted group comes back only through a new invite (after the owner's next rotation).
    await(alice->refreshGroups());
    EXPECT_TRUE(alice->groups().empty());
    ASSERT_TRUE(runUntil([&] { return owner.group(groupId).keyEpoch == 3 && owner->canSendToGroup(owner.group(groupId)); },
                         std::chrono::seconds(30)))
        << owner->error().value_or("");
    const Invite third = await(owner->createInvite(owner.group(groupId)));
    const Group again = await(alice->join(alice->parseInvite(third.encode())));
    EXPECT_EQ(alice.group(groupId).groupId, again.groupId);
    EXPECT_TRUE(holdsKey(alice, again));
}

TEST_F(GroupLifecycleTest, AnOfflineLeaveIsConfirmedAtTheNextConnection) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group group = alice.group(groupId);
    await(alice->openGroup(group));
    const Invite later = await(owner->createInvite(owner.group(groupId)));

    ASSERT_EQ(service.stop(), 0);
    EXPECT_FALSE(await(alice->leaveActiveGroup(group.storageId())));
    EXPECT_EQ(alice->error().value_or("").rfind("已在本机退出，联网后会自动完成退群：", 0), 0u) << alice->error().value_or("");
    EXPECT_EQ(alice->pendingGroupLeaveCount(), 1);
    EXPECT_EQ(failureMessage(alice->join(alice->parseInvite(later.encode()))),
              "请先联网完成退群，再使用新的邀请码重新加入");

    service.start();
    EXPECT_TRUE(runUntil([&] { return alice->pendingGroupLeaveCount() == 0; }, std::chrono::seconds(40)))
        << alice->error().value_or("");
    EXPECT_TRUE(alice.waitOnline());
}

TEST_F(GroupLifecycleTest, AnInterruptedDeletionFinishesAtTheNextStart) {
    Device owner(service, "owner"), alice(service, "alice");
    owner.start();
    alice.start();
    const std::string groupId = makeGroupWith(owner, {&alice});
    const Group group = alice.group(groupId);
    alice.stop();

    // The program stopped right after the deletion's first step.
    {
        LocalStoreOptions options;
        options.directory = alice.directory();
        options.secrets = alice.secrets();
        LocalStore store(options);
        await(store.open());
        await(store.markGroupDeleted(group, uuidV4()));
        await(store.close());
    }
    alice.restart();
    EXPECT_FALSE(storedKey(alice, group));
    const Json record = alice->departures().at(group.storageId());
    EXPECT_EQ(record["cleanupPending"], false);
    EXPECT_TRUE(runUntil([&] { return alice->departures().at(group.storageId())["pending"] == false; }))
        << alice->error().value_or("");
    EXPECT_TRUE(alice->groups().empty());
}

}  // namespace
}  // namespace hushwren
