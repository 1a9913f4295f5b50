// Message rows: listing order, history ingestion (conflicts, cursor, history floor, whole-page
// rollback), the delivery states, that nothing new is written for a group that was left, and the
// rows written since a listing, and the newest rows.
#include <algorithm>
#include <functional>

#include "core/errors.h"
#include "services/store/sqlite_database.h"
#include "store_test_support.h"

namespace hushwren::test {
namespace {

std::vector<std::string> ids(const std::vector<MessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.messageId);
    return out;
}

// Every test in this fixture starts with `group` already saved in the store. A test that needs a
// second group saves it itself, as the changes test does with `other`.
class MessagesTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db.saveGroup(group);
    }
    // Reads the state column straight from SQL, without the store's accessors, so rows that
    // messageRecord hides (quarantined ones) can be seen too. It gives "absent" when no row has
    // the ID. It filters by messageId only, so a test must not reuse an ID across groups.
    std::string state(const std::string& id) {
        auto query = db.connection().query("SELECT state FROM messages WHERE messageId=?");
        query.with(id);
        return query.next() ? query.text(0) : "absent";
    }
    Group group = makeGroup();
};

// Three local writes come first: p1 queued, x1 sent peer to peer, p2 queued. Then a history page
// arrives out of order (m2 seq 2, m1 seq 1, bad seq 3). The fourth ingestPage argument lists
// entries to quarantine and the fifth lists entries to store locked.
TEST_F(MessagesTest, ListsTheLogInSequenceThenUnsequencedRowsInInsertionOrder) {
    db.queue(group, makeEnvelope(group, "p1"));
    db.saveP2p(group, makeEnvelope(group, "x1"));
    db.queue(group, makeEnvelope(group, "p2"));
    const std::vector<Json> page = {pageEntry(makeEnvelope(group, "m2"), 2, 20), pageEntry(makeEnvelope(group, "m1"), 1, 10),
                                    pageEntry(makeEnvelope(group, "bad"), 3, 30)};
    db.ingestPage(group, page, 3, {"bad"}, {"m2"});

    // The sequenced rows come first by seq, so m1 (1) then m2 (2), even though the page held m2
    // first. The unsequenced rows follow in write order: p1, x1, p2. "bad" is counted as
    // quarantined but never listed.
    EXPECT_EQ(ids(db.messages(group)), (std::vector<std::string>{"m1", "m2", "p1", "x1", "p2"}));
    EXPECT_EQ(state("m2"), "locked");
    EXPECT_EQ(db.quarantinedCount(group), 1);
    // The quarantined row exists in the table, yet messageRecord reports nothing for it.
    EXPECT_FALSE(db.messageRecord(group, "bad"));
    ASSERT_TRUE(db.messageRecord(group, "m1"));
    EXPECT_EQ(db.messageRecord(group, "m1")->seq, 1);
    // Another group's rows never show.
    EXPECT_TRUE(db.messages(makeGroup("g1", "https://b.example")).empty());
    // Handed over in parts, the same rows come in the same order, with the same rowids.
    const MessageListing whole = db.listing(group);
    for (const std::size_t partRows : {1u, 2u, 5u, 64u}) {
        std::vector<std::size_t> sizes;
        MessageListing joined;
        // With a callback, listing hands every row over in parts of at most partRows. What it
        // returns holds no rows and only the quarantine figures, which must match the one-shot
        // listing.
        const MessageListing rest = db.listing(group, partRows, [&](std::vector<MessageRow> rows, std::vector<std::int64_t> rowids) {
            sizes.push_back(rows.size());
            joined.rows.insert(joined.rows.end(), rows.begin(), rows.end());
            joined.rowids.insert(joined.rowids.end(), rowids.begin(), rowids.end());
        });
        EXPECT_EQ(joined.rows, whole.rows) << partRows;
        EXPECT_EQ(joined.rowids, whole.rowids) << partRows;
        EXPECT_TRUE(rest.rows.empty() && rest.rowids.empty()) << partRows;
        EXPECT_EQ(rest.quarantined, 1) << partRows;
        EXPECT_EQ(rest.quarantinedRowids, whole.quarantinedRowids) << partRows;
        // The part count is the ceiling of rows over part size. With the 5 rows here, parts of 2
        // give (5+2-1)/2 = 3 calls (2, 2, 1), and parts of 64 give 1.
        EXPECT_EQ(sizes.size(), (whole.rows.size() + partRows - 1) / partRows) << partRows;
    }
    // The newest rows are the listing's last ones, in the same order.
    for (const std::size_t limit : {0u, 1u, 3u, 4u, 5u, 9u}) {
        // The limit is clamped to the row count, so limit 9 expects all 5 rows and limit 0 expects
        // an empty vector.
        const std::size_t n = std::min<std::size_t>(limit, whole.rows.size());
        EXPECT_EQ(db.newestRows(group, limit), std::vector<MessageRow>(whole.rows.end() - static_cast<std::ptrdiff_t>(n),
                                                                       whole.rows.end()))
            << limit;
    }
}

// Three cases meet the log. "same" matches its queued copy byte for byte, so it is no conflict.
// "differs" was saved peer to peer with 'b' but comes back with 'c', so it is a conflict. "new"
// has no local row, so it is no conflict. ingestPage returns that count: 1.
TEST_F(MessagesTest, IngestCountsAConflictOnlyForAnExistingRowThatDiffers) {
    db.queue(group, makeEnvelope(group, "same", 'a'));
    db.saveP2p(group, makeEnvelope(group, "differs", 'b'));
    const std::vector<Json> page = {pageEntry(makeEnvelope(group, "same", 'a'), 1, 10),
                                    pageEntry(makeEnvelope(group, "differs", 'c'), 2, 20),
                                    pageEntry(makeEnvelope(group, "new", 'd'), 3, 30)};
    EXPECT_EQ(db.ingestPage(group, page, 3, {}, {}), 1);

    const auto record = db.messageRecord(group, "differs");
    ASSERT_TRUE(record);
    // On a conflict the log's version wins: the envelope, state and storedAt are all taken from
    // the page entry.
    EXPECT_EQ(record->envelope, makeEnvelope(group, "differs", 'c').toJsonText());
    EXPECT_EQ(record->state, "stored");
    EXPECT_EQ(record->storedAt, 20);
    EXPECT_EQ(state("same"), "stored");  // the log returned the pending message
    // The only pending row, "same", became stored, so nothing is left to send.
    EXPECT_TRUE(db.outbox(group).empty());
}

// An entry named in the quarantine list is kept as the dump of the whole page entry, seq and
// storedAt included. Its state is set to invalid.
TEST_F(MessagesTest, AnInvalidEntryIsKeptAsTheServiceSentIt) {
    Json broken = {{"messageId", "broken"}, {"seq", 1}, {"storedAt", 10}, {"v", 9}};
    db.ingestPage(group, {broken}, 1, {"broken"}, {});
    auto query = db.connection().query("SELECT envelope FROM messages WHERE messageId='broken'");
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.text(0), dumpJson(broken));
    EXPECT_EQ(state("broken"), "invalid");
}

TEST_F(MessagesTest, CursorNeverMovesBackwards) {
    // Each pair is (next cursor given, cursor expected). 10 sets 10, 5 would move back so 10
    // stays, and 12 moves forward. An empty page still moves the cursor.
    for (const auto& [next, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 10}, {5, 10}, {12, 12}}) {
        db.ingestPage(group, {}, next, {}, {});
        EXPECT_EQ(db.cursor(group), expected) << "after next cursor " << next;
    }
}

struct FloorCase {
    const char* name;
    // Zero means no history floor, as the cases below use it.
    std::int64_t historySince;
    bool rowExists;  // else the given group's value applies
    Json storedAt;   // null: the key is missing
    // Whether the entry must end up stored.
    bool kept;
};
// GoogleTest prints a case by its name in failure output instead of dumping its bytes.
void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class HistoryFloor : public DatabaseTest, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(HistoryFloor, DropsEntriesStoredBeforeIt) {
    const auto& c = GetParam();
    Group group = makeGroup();
    // The floor is set before saveGroup, so a saved row carries it. Without a row, the floor on
    // the Group passed to ingestPage is the one that applies.
    group.historySince = c.historySince;
    if (c.rowExists) {
        db.saveGroup(group);
    }
    Json entry = makeEnvelope(group, "m").toJson();
    entry["seq"] = 1;
    // Left out for a null case, so the entry has no storedAt key at all.
    if (!c.storedAt.is_null()) entry["storedAt"] = c.storedAt;
    db.ingestPage(group, {entry}, 1, {}, {});
    EXPECT_EQ(db.messageRecord(group, "m").has_value(), c.kept);
}

// Read together, the cases give the rule. With floor 0 every entry is kept, even one without a
// time. With a floor, an entry needs a numeric storedAt at or above it: 99 and a missing time are
// dropped. The string "200" is dropped too, though 200 > 100. Both 100 and 100.5 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryFloor,
    ::testing::Values(FloorCase{"noFloorNoTime", 0, true, nullptr, true},
                      FloorCase{"noFloorEarly", 0, true, 5, true},
                      FloorCase{"floorNoTime", 100, true, nullptr, false},
                      FloorCase{"floorTextTime", 100, true, "200", false},
                      FloorCase{"floorBelow", 100, true, 99, false},
                      FloorCase{"floorEqual", 100, true, 100, true},
                      FloorCase{"floorFraction", 100, true, 100.5, true},
                      FloorCase{"floorOfGivenGroupWithoutRow", 100, false, 99, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The page first rewrites the pending p1 with new content at seq 2, then adds m3 at seq 3, then m4
// also at seq 3. The duplicate seq makes the store throw SqliteError, and the checks after it show
// the page's earlier writes were undone as well.
TEST_F(MessagesTest, OneSequenceNumberForTwoMessagesRollsTheWholePageBack) {
    db.ingestPage(group, {pageEntry(makeEnvelope(group, "m1"), 1, 10)}, 1, {}, {});
    db.queue(group, makeEnvelope(group, "p1"));
    const std::vector<Json> page = {pageEntry(makeEnvelope(group, "p1", 'z'), 2, 20),
                                    pageEntry(makeEnvelope(group, "m3"), 3, 30),
                                    pageEntry(makeEnvelope(group, "m4"), 3, 40)};
    EXPECT_THROW(db.ingestPage(group, page, 4, {}, {}), SqliteError);

    // The cursor stays at the value from the first page, not the 4 this page asked for.
    EXPECT_EQ(db.cursor(group), 1);
    EXPECT_EQ(state("m3"), "absent");
    EXPECT_EQ(state("p1"), "pending");
    // p1 still holds its queued envelope, not the 'z' version from the failed page.
    EXPECT_EQ(db.messageRecord(group, "p1")->envelope, makeEnvelope(group, "p1").toJsonText());
}

TEST_F(MessagesTest, RetiringTouchesOnlyAPendingRow) {
    db.queue(group, makeEnvelope(group, "pending"));
    db.queue(group, makeEnvelope(group, "stored"));
    db.markStored(group, "stored", 1, 10);
    db.saveP2p(group, makeEnvelope(group, "p2p"));
    // markRetired is called on all three rows, but only the pending one changes. The stored row
    // and the peer-to-peer row keep their states.
    for (const char* id : {"pending", "stored", "p2p"}) db.markRetired(group, id);
    EXPECT_EQ(state("pending"), "retired");
    EXPECT_EQ(state("stored"), "stored");
    EXPECT_EQ(state("p2p"), "p2p");
}

TEST_F(MessagesTest, QueueKeepsAnExistingRowAndTheOutboxKeepsQueueOrder) {
    db.queue(group, makeEnvelope(group, "b"));
    db.queue(group, makeEnvelope(group, "a"));
    // Neither queue nor saveP2p replaces an existing row, so the outbox holds the original
    // envelopes. It is ordered by queue time: b before a, not by ID.
    db.queue(group, makeEnvelope(group, "b", 'x'));   // same ID again: unchanged
    db.saveP2p(group, makeEnvelope(group, "a", 'y'));  // unchanged, still pending
    const auto outbox = db.outbox(group);
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox[0], makeEnvelope(group, "b"));
    EXPECT_EQ(outbox[1], makeEnvelope(group, "a"));
}

TEST_F(MessagesTest, NothingNewIsWrittenForAGroupThatWasLeft) {
    db.queue(group, makeEnvelope(group, "queued"));
    // Leaving retires the message that was still queued.
    db.markGroupLeft(group, "leave-1");
    EXPECT_EQ(state("queued"), "retired");

    const std::string left = "你已退出此群，无法继续发送消息";
    // Each write is named so a failure shows which one wrote for the left group.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"queue", [&] { db.queue(group, makeEnvelope(group, "q")); }},
        {"saveP2p", [&] { db.saveP2p(group, makeEnvelope(group, "x")); }},
        {"ingestPage", [&] { db.ingestPage(group, {pageEntry(makeEnvelope(group, "i"), 1, 1)}, 1, {}, {}); }},
        {"addInvite", [&] { db.addInvite(group, "invite", 1); }},
        {"writeGroupState", [&] { db.writeGroupState(group, "pending-rekey:" + group.storageId(), Json::object()); }},
    };
    // A write that returns normally fails the test. An exception other than StateError escapes the
    // try and fails the test too.
    for (const auto& [name, write] : writes) {
        try {
            write();
            ADD_FAILURE() << name << " wrote for a left group";
        } catch (const StateError& e) {
            EXPECT_EQ(e.what(), left) << name;
        }
    }
    // Only the row queued before leaving remains; no write added a message, invitation or state
    // entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invitations"), 0);
    EXPECT_FALSE(db.readState("pending-rekey:" + group.storageId()));
}

// What changesSince reports, as "messageId:state" for each row as it is now and "gone" for each
// rowid that no longer holds a row of the group.
std::vector<std::string> described(const MessageChanges& changes) {
    std::vector<std::string> out;
    // Rows come first, then one "gone" per rowid. The gone rowids themselves are not shown, so the
    // expectations check only how many there are.
    for (const auto& [rowid, row] : changes.rows) out.push_back(row.messageId + ":" + row.state);
    for (std::size_t n = 0; n < changes.gone.size(); ++n) out.push_back("gone");
    return out;
}

// A listing fixes a change mark. Each later changesSince reports the rows written after that mark
// as they are now. It reports rowids written that hold no row of this group as gone. It gives no
// value when it cannot say.
TEST_F(MessagesTest, ChangesSinceAListingNameEveryRowWrittenOrUnknownWhenTheyCannot) {
    const Group other = makeGroup("g1", "https://b.example");
    db.saveGroup(other);
    db.queue(group, makeEnvelope(group, "kept"));
    db.queue(group, makeEnvelope(group, "sent"));
    db.queue(group, makeEnvelope(group, "broken"));
    const MessageListing listing = db.listing(group);
    ASSERT_EQ(listing.rowids.size(), 3u);

    // Each step writes, then reads the changes since the previous mark.
    std::uint64_t mark = listing.changeMark;
    // Each step is a write and the description expected right after it. A row written in another
    // group shows up as "gone". A second ingest rewrites "sent", so it is reported again. Queuing
    // an existing ID writes nothing, so nothing is reported.
    const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> steps = {
        {[] {}, {}},
        {[&] { db.markStored(group, "sent", 1, 10); }, {"sent:stored"}},
        {[&] { db.quarantine(group, "broken"); }, {"broken:invalid"}},
        {[&] { db.queue(other, makeEnvelope(other, "elsewhere")); }, {"gone"}},  // another group's row
        {[&] {
             db.ingestPage(group, {pageEntry(makeEnvelope(group, "new"), 2, 20), pageEntry(makeEnvelope(group, "sent"), 1, 10)}, 2,
                           {}, {});
         },
         {"sent:stored", "new:stored"}},
        {[&] { db.queue(group, makeEnvelope(group, "kept", 'x')); }, {}},  // kept as it was: nothing written
    };
    for (std::size_t n = 0; n < steps.size(); ++n) {
        steps[n].first();
        // 16 is the most rows the caller will take in one answer.
        const auto changes = db.changesSince(group, mark, 16);
        ASSERT_TRUE(changes) << "step " << n;
        EXPECT_EQ(described(*changes), steps[n].second) << "step " << n;
        // The mark moves forward, so each step sees only its own writes.
        mark = changes->changeMark;
    }

    // Rows deleted with their group are gone.
    const auto before = db.listing(group);
    // Deleting the group removes its rows, so every rowid the listing knew, listed and quarantined
    // alike, must come back as gone and no row as present.
    db.markGroupDeleted(group, "leave-1");
    const auto deleted = db.changesSince(group, before.changeMark, 16);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->rows.empty());
    std::vector<std::int64_t> gone = deleted->gone;
    std::vector<std::int64_t> listed = before.rowids;
    listed.insert(listed.end(), before.quarantinedRowids.begin(), before.quarantinedRowids.end());
    // Both sides are sorted, because the order of gone rowids is not part of the contract.
    std::sort(gone.begin(), gone.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(gone, listed);

    // More rows written than the caller takes, or a write by another connection, or a mark older
    // than what the journal keeps: the store cannot tell.
    const auto start = db.listing(other).changeMark;
    for (int n = 0; n < 3; ++n) db.queue(other, makeEnvelope(other, "more" + std::to_string(n)));
    // Three rows were written after the mark. A limit of 2 cannot hold them, so there is no
    // answer; a limit of 4 can.
    EXPECT_FALSE(db.changesSince(other, start, 2));
    EXPECT_TRUE(db.changesSince(other, start, 4));
    const auto beforeOther = db.listing(other).changeMark;
    {
        SqliteDatabase second;
        second.open(dir.filePath("vellamor-v1.db").toStdString());
        second.exec("UPDATE messages SET state='invalid' WHERE messageId='more0'");
    }
    EXPECT_FALSE(db.changesSince(other, beforeOther, 16));
    const auto afterOther = db.listing(other);
    // The listing reads the file, so it does see the other connection's quarantine.
    EXPECT_EQ(afterOther.quarantined, 1);
    // 5000 writes in one transaction take the mark out of what the journal keeps, so the answer is
    // unknown.
    db.connection().transaction([&] {
        for (int n = 0; n < 5000; ++n) db.markStored(other, "more1", 100, 1000);
    });
    EXPECT_FALSE(db.changesSince(other, afterOther.changeMark, 16));
}

TEST_F(MessagesTest, InvitationsNewestExpiryFirstAndNoDuplicates) {
    db.addInvite(group, "early", 100);
    db.addInvite(group, "late", 300);
    // The same inviteId again is rejected even with another expiry, so the first expiry of 100
    // stays.
    EXPECT_THROW(db.addInvite(group, "early", 500), SqliteError);
    EXPECT_EQ(db.invitations(group), (std::vector<Invitation>{{"late", 300}, {"early", 100}}));
    db.deleteInvite(group, "late");
    EXPECT_EQ(db.invitations(group), (std::vector<Invitation>{{"early", 100}}));
}

}  // namespace
}  // namespace hushwren::test
