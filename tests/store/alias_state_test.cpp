// The sealed alias state's compare-and-replace: a message is stored if and only if its state step
// is, and two sends from the same state can never both succeed. Also the policy floor, which only
// ever rises. These run through LocalStore's coroutine interface.
#include "core/errors.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

// The exact text the store reports when the stored alias state is not the expected one; the tests
// compare it byte for byte.
constexpr const char* kChanged = "临时ID状态已变化，请重试发送";

class AliasStateTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        await(store->saveGroup(group));
        // The own device passed here is "peer", so the "own" row keeps its alias until a state
        // step naming "own" replaces its display name.
        await(store->saveMembers(group, {Member{"own", "pk", "临时·AAAAAA", std::nullopt, 12, 2, 2, 1}}, "peer"));
    }
    // Returns the IDs of the group's stored messages in the order the store reads them.
    std::vector<std::string> messageIds() {
        std::vector<std::string> out;
        for (const auto& row : await(store->messages(group))) out.push_back(row.messageId);
        return out;
    }
    Group group = makeGroup();
};

TEST_F(AliasStateTest, TwoSendsFromTheSameStateOnlyOneIsStored) {
    // An expected state of nullopt means no state is stored yet; the step stores s0.
    await(store->updateAliasState(std::nullopt, "s0", "own"));
    // Both sends start before either finishes, from the same expected state.
    auto first = store->queueWithAliasState(group, makeEnvelope(group, "m1"), "s0", "s1", "own");
    // Both coroutines are created before either is awaited. failureOf awaits one and returns its
    // StateError text, or "" on success.
    auto second = store->queueWithAliasState(group, makeEnvelope(group, "m2"), "s0", "s1'", "own");
    EXPECT_EQ(failureOf<StateError>(std::move(first)), "");
    EXPECT_EQ(failureOf<StateError>(std::move(second)), kChanged);

    EXPECT_EQ(await(store->readAliasState()), "s1");
    EXPECT_EQ(messageIds(), std::vector<std::string>{"m1"});
    // The successful step also replaced the own member's display name.
    EXPECT_EQ(await(store->members(group))[0].displayName, "匿名成员");
}

TEST_F(AliasStateTest, AFailedInsertKeepsTheOldState) {
    await(store->queueWithAliasState(group, makeEnvelope(group, "m1"), std::nullopt, "s1", "own"));
    // A second message with the same ID: the plain insert fails, so the state step is undone.
    EXPECT_THROW(await(store->queueWithAliasState(group, makeEnvelope(group, "m1", 'z'), "s1", "s2", "own")),
                 SqliteError);
    // The failed insert rolled the state back to s1 rather than leaving s2.
    EXPECT_EQ(await(store->readAliasState()), "s1");
}

TEST_F(AliasStateTest, ALeftGroupTakesNoStep) {
    await(store->updateAliasState(std::nullopt, "s0", "own"));
    await(store->markGroupLeft(group, "leave-1"));
    EXPECT_EQ(failureOf<StateError>(store->queueWithAliasState(group, makeEnvelope(group, "m1"), "s0", "s1", "own")),
              "你已退出此群，无法继续发送消息");
    // Sending into a left group fails before the state moves, and no message is stored.
    EXPECT_EQ(await(store->readAliasState()), "s0");
    EXPECT_TRUE(messageIds().empty());
}

TEST_F(AliasStateTest, UpdateComparesExactly) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> expected;
        bool replaced;
    };
    // nullopt matches only a missing state, and "s0 " with a trailing space does not match "s0",
    // so the comparison neither trims nor treats a missing state as empty.
    const Case cases[] = {{std::nullopt, std::nullopt, true}, {std::nullopt, "s0", false}, {"s0", std::nullopt, false},
                          {"s0", "s0", true},                 {"s0", "s0 ", false}};
    for (const auto& c : cases) {
        // The state lives under "alias-rotation-v1", so deleting that key starts each case with no
        // state.
        await(store->deleteState("alias-rotation-v1"));
        if (c.stored) await(store->updateAliasState(std::nullopt, *c.stored, "own"));
        const auto message = failureOf<StateError>(store->updateAliasState(c.expected, "new", "own"));
        EXPECT_EQ(message, c.replaced ? "" : kChanged) << c.stored.value_or("none") << "/" << c.expected.value_or("none");
        // A refused update leaves the stored value as it was, missing or not.
        EXPECT_EQ(await(store->readAliasState()), c.replaced ? std::optional<std::string>("new") : c.stored);
    }
}

TEST_F(StoreTest, PolicyFloorOnlyRises) {
    const Json first = {{"v", 1}, {"type", "policy"}, {"minClientBuild", 12}, {"protocolVersion", 2},
                        {"privacyEpoch", 2}, {"policyRevision", 7}, {"issuedAt", 1}, {"expiresAt", 2}};
    // Only the four floor fields are kept; version, type and the issue and expiry times of the
    // policy are dropped.
    EXPECT_EQ(await(store->mergePolicyFloor(first)),
              (Json{{"policyRevision", 7}, {"minClientBuild", 12}, {"protocolVersion", 2}, {"privacyEpoch", 2}}));

    const Json older = {{"policyRevision", 6}, {"minClientBuild", 13}, {"protocolVersion", 1}, {"privacyEpoch", 3}};
    // Each field takes the larger value on its own. Revision 6 loses to 7, yet the older policy's
    // build 13 and privacy epoch 3 still raise the floor.
    const Json merged = {{"policyRevision", 7}, {"minClientBuild", 13}, {"protocolVersion", 2}, {"privacyEpoch", 3}};
    EXPECT_EQ(await(store->mergePolicyFloor(older)), merged);
    EXPECT_EQ(await(store->readState("client-policy-floor-v2")), merged);

    // The reset used by connection settings replaces the floor as given.
    await(store->writeState(Json::object()));
    EXPECT_EQ(await(store->readState("client-policy-floor-v2")), Json::object());
}

// Counts calls of the hook: saveGroup commits once, the read and the join that throws StateError
// add nothing, so the count is 1.
TEST_F(StoreTest, ChangeHookRunsAfterCommittedWritesOnly) {
    int changes = 0;
    store->setChangeHook([&] { ++changes; });
    const Group group = makeGroup();
    await(store->saveGroup(group));
    await(store->groups(group.server));
    EXPECT_THROW(await(store->finishGroupJoin(group, std::string("stale"))), StateError);
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace hushwren::test
