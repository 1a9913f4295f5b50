// Leaving, deleting and joining: every step compares leave IDs inside its transaction, so a
// leave, delete or join that raced with it is reported instead of overwritten.
#include "core/errors.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

// Each test starts with the default group saved, so leave, delete and join steps have a group row
// to work on. record() reads that group's leave document under the key "group-leave:" plus its
// storage ID, and is empty when there is none.
class TransitionsTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db.saveGroup(group);
    }
    std::optional<Json> record() { return db.readState("group-leave:" + group.storageId()); }
    // Runs one store step and returns the message of the StateError it throws, or "" when it
    // succeeds; any other exception passes through and fails the test.
    std::string failure(const std::function<void()>& step) {
        try {
            step();
        } catch (const StateError& e) {
            return e.what();
        }
        return "";
    }
    Group group = makeGroup();
};

// Two leaves are marked, and only the latest ID may confirm. Confirming the replaced leave-1
// leaves the record pending, while confirming leave-2 clears pending. groupDepartures() then holds
// that one record under the group's storage ID.
TEST_F(TransitionsTest, OnlyTheCurrentLeaveIsConfirmed) {
    db.markGroupLeft(group, "leave-1");
    db.markGroupLeft(group, "leave-2");  // a second leave replaces the first
    db.confirmGroupLeft(group, "leave-1");
    EXPECT_EQ(record()->at("pending"), true);
    db.confirmGroupLeft(group, "leave-2");
    EXPECT_EQ(*record(), (Json{{"leaveId", "leave-2"}, {"groupId", "g1"}, {"server", "https://a.example"},
                               {"pending", false}}));
    EXPECT_EQ(db.groupDepartures(), (std::map<std::string, Json>{{group.storageId(), *record()}}));
}

// The group is given a queued message, an invitation, a member and three pending documents before
// it is left and the leave confirmed. Deleting with a new ID then keeps leave-1 and its
// confirmation and adds the deleted and cleanupPending flags.
TEST_F(TransitionsTest, DeletingAfterALeaveKeepsItsLeaveIdAndConfirmation) {
    db.queue(group, makeEnvelope(group, "m"));
    db.addInvite(group, "invite", 5);
    db.saveMembers(group, {Member{"dev", "pk", "n", std::nullopt, 12, 2, 2, 1}}, "own");
    for (const char* prefix : {"pending-rejoin:", "pending-rekey:", "pending-admission:"}) {
        putState(prefix + group.storageId(), Json::object());
    }
    db.markGroupLeft(group, "leave-1");
    db.confirmGroupLeft(group, "leave-1");

    db.markGroupDeleted(group, "leave-2");
    EXPECT_EQ(*record(), (Json{{"leaveId", "leave-1"}, {"groupId", "g1"}, {"server", "https://a.example"},
                               {"pending", false}, {"deleted", true}, {"cleanupPending", true}}));
    for (const char* table : {"messages", "members", "invitations", "groups"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The three pending documents are gone; the one remaining local_state row is the leave record,
    // which must outlive the deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_state"), 1);

    db.finishGroupDeletion(group);
    EXPECT_EQ(record()->at("cleanupPending"), false);
}

// With no earlier leave, the deletion's own ID starts a leave that is still pending.
TEST_F(TransitionsTest, DeletingWithoutALeaveStartsAPendingOne) {
    db.markGroupDeleted(group, "leave-9");
    EXPECT_EQ(record()->at("leaveId"), "leave-9");
    EXPECT_EQ(record()->at("pending"), true);
}

// A second prepare of the same first join does not move the admission. historySince is joinedAt
// minus 86,400,000 ms: 100,000,000 − 86,400,000 = 13,600,000. Finishing the join removes the
// document.
TEST_F(TransitionsTest, AFirstJoinKeepsTheFirstAdmission) {
    const Group joining = makeGroup("new");
    db.prepareGroupJoin(joining, std::nullopt, 100'000'000, true);
    db.prepareGroupJoin(joining, std::nullopt, 200'000'000, true);
    EXPECT_EQ(*db.readState("pending-admission:" + joining.storageId()),
              (Json{{"joinedAt", 100'000'000}, {"historySince", 100'000'000 - 86'400'000}}));
    db.finishGroupJoin(joining, std::nullopt);
    EXPECT_FALSE(db.readState("pending-admission:" + joining.storageId()));
}

// A rejoin names the leave it follows; the pending record keeps that leave ID and the group's key
// epoch, 1 here. Finishing with the same ID clears every local_state row, the leave record
// included.
TEST_F(TransitionsTest, ARejoinFinishesOnlyForItsOwnDeparture) {
    db.markGroupLeft(group, "leave-1");
    db.confirmGroupLeft(group, "leave-1");
    db.prepareGroupJoin(group, std::string("leave-1"), 1000, true);
    EXPECT_EQ(*db.readState("pending-rejoin:" + group.storageId()), (Json{{"leaveId", "leave-1"}, {"keyEpoch", 1}}));
    db.finishGroupJoin(group, std::string("leave-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_state"), 0);
}

// One race: `before` changes the database after leave-1 is confirmed, and `message` is the
// StateError text the refused step must end with.
struct JoinRace {
    const char* name;
    std::function<void(StoreDatabase&, const Group&)> before;  // what happened meanwhile
    bool atPrepare;  // the race is seen by prepareGroupJoin, else by finishGroupJoin
    const char* message;
};
// Makes GoogleTest print a case by its name rather than by the bytes of the struct.
void PrintTo(const JoinRace& race, std::ostream* os) { *os << race.name; }

class JoinRaces : public TransitionsTest, public ::testing::WithParamInterface<JoinRace> {};

// Each race starts from a confirmed leave-1. A finish race prepares the rejoin first, because
// finishGroupJoin needs the pending-rejoin record that step writes.
TEST_P(JoinRaces, AreReportedAndChangeNothing) {
    const auto& race = GetParam();
    db.markGroupLeft(group, "leave-1");
    db.confirmGroupLeft(group, "leave-1");
    if (!race.atPrepare) db.prepareGroupJoin(group, std::string("leave-1"), 1000, true);
    race.before(db, group);
    // These snapshots are taken after the race, so only a change made by the refused step can make
    // them differ.
    const auto stateBefore = count("SELECT COUNT(*) FROM local_state");
    const auto recordBefore = record();

    const auto message = failure([&] {
        if (race.atPrepare) {
            db.prepareGroupJoin(group, std::string("leave-1"), 2000, true);
        } else {
            db.finishGroupJoin(group, std::string("leave-1"));
        }
    });
    EXPECT_EQ(message, race.message);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_state"), stateBefore);
    EXPECT_EQ(record(), recordBefore);
}

// Races seen at prepare share one message and races seen at finish share another. A rejoin record
// that vanished gives a third message. The last argument names each generated test after its race.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRaces,
    ::testing::Values(
        JoinRace{"newerLeaveBeforePrepare", [](StoreDatabase& db, const Group& g) { db.markGroupLeft(g, "leave-2"); },
                 true, "群成员状态已变化，请重试入群"},
        JoinRace{"unconfirmedLeaveBeforePrepare",
                 [](StoreDatabase& db, const Group& g) {
                     // The test expects that a pending leave with the ID the rejoin names is still
                     // refused.
                     db.markGroupLeft(g, "leave-1");  // the same leave, not yet confirmed again
                 },
                 true, "群成员状态已变化，请重试入群"},
        JoinRace{"deletionCleanupBeforePrepare",
                 [](StoreDatabase& db, const Group& g) { db.markGroupDeleted(g, "leave-3"); }, true,
                 "群成员状态已变化，请重试入群"},
        JoinRace{"newerLeaveBeforeFinish", [](StoreDatabase& db, const Group& g) { db.markGroupLeft(g, "leave-2"); },
                 false, "群成员状态已变化，请重新入群"},
        JoinRace{"deletionBeforeFinish",
                 [](StoreDatabase& db, const Group& g) { db.markGroupDeleted(g, "leave-3"); }, false,
                 "群成员状态已变化，请重新入群"},
        JoinRace{"rejoinRecordGoneBeforeFinish",
                 [](StoreDatabase& db, const Group& g) { db.deleteState("pending-rejoin:" + g.storageId()); }, false,
                 "入群操作已失效"}),
    [](const auto& info) { return std::string(info.param.name); });

// The group is left between prepare and finish of a first join, so finishing is refused with the
// finish-time message.
TEST_F(TransitionsTest, AFirstJoinIsRefusedOnceTheGroupWasLeftMeanwhile) {
    const Group joining = makeGroup("new");
    db.prepareGroupJoin(joining, std::nullopt, 1000, true);
    db.markGroupLeft(joining, "leave-1");
    EXPECT_EQ(failure([&] { db.finishGroupJoin(joining, std::nullopt); }), "群成员状态已变化，请重新入群");
}

// A leave document that is not JSON makes readState and groupDepartures throw FormatError, and
// saveGroup as well.
TEST_F(TransitionsTest, AMalformedDocumentFailsTheReader) {
    putState("group-leave:" + group.storageId(), std::string("not json"));
    EXPECT_THROW(db.readState("group-leave:" + group.storageId()), FormatError);
    EXPECT_THROW(db.groupDepartures(), FormatError);
    EXPECT_THROW(db.saveGroup(group), FormatError);
}

}  // namespace
}  // namespace hushwren::test
