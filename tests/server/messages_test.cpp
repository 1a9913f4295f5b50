// The message log end to end: posts checked like the client checks envelopes, idempotency on the
// message ID, key-epoch and rekey refusals, pages with cursors, the admission floor and
// acknowledgements.
#include <thread>

#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Fixture with a page-path helper and one random key per test.
class MessagesTest : public ServiceTest {
protected:
    // `after` is the last seq already seen. The default limit 100 is the largest allowed, and 101
    // is refused below.
    std::string page(const std::string& groupId, std::int64_t after, int limit = 100) {
        return "/v1/groups/" + groupId + "/messages?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
    }
    const Bytes key = randomBytes(32);
};

TEST_F(MessagesTest, APostIsIdempotentOnItsMessageIdAndAConflictingCopyIsRefused) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    const auto envelope = seal(owner, groupId, key, 1);
    const auto first = post(owner, groupId, envelope);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json["seq"], 1);
    EXPECT_TRUE(first.json["storedAt"].is_number_integer());

    // A repost returns the seq and storedAt of the first copy rather than storing a new entry.
    const auto again = post(owner, groupId, envelope);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json["seq"], first.json["seq"]);
    EXPECT_EQ(again.json["storedAt"], first.json["storedAt"]);

    auto other = seal(owner, groupId, key, 1, "another text");
    other.messageId = envelope.messageId;
    // Re-signed after reusing the ID, so the signature is valid and only the content differs from
    // the stored message.
    other = other.withSignature(owner.crypto().sign(owner.identity(), other.signingText()));
    const auto clash = post(owner, groupId, other);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.code(), "message_id_conflict");
    EXPECT_EQ(call(owner, "GET", page(groupId, 0)).json["messages"].size(), 1u);
}

TEST_F(MessagesTest, EnvelopesAreCheckedBeforeTheyAreStored) {
    TestDevice owner, member, stranger;
    const auto groupId = createGroup(owner);
    admit(owner, member, groupId);
    const auto good = seal(owner, groupId, key, 1);

    // Replaces the ciphertext but keeps the old signature.
    auto tampered = good.toJson();
    tampered["ciphertext"] = seal(owner, groupId, key, 1, "x").ciphertext;
    auto noEpoch = good.toJson();
    noEpoch.erase("keyEpoch");
    auto fractional = good.toJson();
    fractional["keyEpoch"] = 1.5;
    auto shortNonce = good.toJson();
    shortNonce["nonce"] = "AAAA";
    struct Case {
        const char* name;
        const TestDevice* poster;
        Json body;
        int status;
        const char* code;
    };
    // Format faults give 400, a member posting another's envelope gives 403, a non-member gets
    // 404, and a stale epoch gives 409.
    const Case cases[] = {
        {"signature over other content", &owner, tampered, 400, "invalid_envelope_signature"},
        {"v2 without key epoch", &owner, noEpoch, 400, "invalid_envelope"},
        {"fractional key epoch", &owner, fractional, 400, "invalid_envelope"},
        {"short nonce", &owner, shortNonce, 400, "invalid_envelope"},
        {"sent by another member", &member, good.toJson(), 403, "sender_mismatch"},
        {"sent by a stranger", &stranger, good.toJson(), 404, "not_found"},
        {"sealed under epoch 2", &owner, seal(owner, groupId, key, 2).toJson(), 409, "key_epoch_mismatch"},
        {"another group", &owner, seal(owner, uuidV4(), key, 1).toJson(), 400, "group_mismatch"},
    };
    for (const auto& c : cases) {
        const auto reply = call(*c.poster, "POST", "/v1/groups/" + groupId + "/messages", c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.code(), c.code) << c.name;
    }
    // None of the refused posts reached the log.
    EXPECT_EQ(call(owner, "GET", page(groupId, 0)).json["messages"].size(), 0u);
}

TEST_F(MessagesTest, PagesFollowTheCursorAndEntriesCarrySeqAndStoredAt) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    std::vector<Envelope> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(seal(owner, groupId, key, 1, "m" + std::to_string(i)));
        ASSERT_EQ(post(owner, groupId, sent.back()).status, 200);
    }
    // With limit 2, seqs 1 and 2 come back and nextCursor is 2, the last seq returned.
    const auto first = call(owner, "GET", page(groupId, 0, 2));
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(first.json["messages"].size(), 2u);
    EXPECT_EQ(first.json["hasMore"], true);
    EXPECT_EQ(first.json["nextCursor"], 2);
    const auto& entry = first.json["messages"][0];
    EXPECT_EQ(entry["seq"], 1);
    EXPECT_TRUE(entry["storedAt"].is_number_integer());
    // Removing the server's seq and storedAt leaves exactly the envelope that was sent.
    auto envelope = entry;
    envelope.erase("seq");
    envelope.erase("storedAt");
    EXPECT_EQ(Envelope::fromJson(envelope), sent[0]);

    // After cursor 2, seqs 3 to 5 remain, so hasMore is false and the cursor is 5.
    const auto rest = call(owner, "GET", page(groupId, 2));
    EXPECT_EQ(rest.json["messages"].size(), 3u);
    EXPECT_EQ(rest.json["hasMore"], false);
    EXPECT_EQ(rest.json["nextCursor"], 5);
    // Cursor 9 is past the last seq 5. The page is empty and the cursor stays at 9.
    const auto beyond = call(owner, "GET", page(groupId, 9));
    EXPECT_EQ(beyond.json["messages"].size(), 0u);
    EXPECT_EQ(beyond.json["nextCursor"], 9) << "never below the request's cursor";
    EXPECT_EQ(call(owner, "GET", "/v1/groups").json["groups"][0]["lastSeq"], 5);

    for (const char* bad : {"after=-1", "after=x", "limit=0", "limit=101", "after=1e3"}) {
        EXPECT_EQ(call(owner, "GET", "/v1/groups/" + groupId + "/messages?" + bad).code(), "invalid_query") << bad;
    }
    EXPECT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/ack", Json{{"seq", 5}}).json["seq"], 5);
    // Acknowledgements never move back: acking 3 after 5 keeps 5. Acking 6, beyond the last seq 5,
    // is refused.
    EXPECT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/ack", Json{{"seq", 3}}).json["seq"], 5);
    EXPECT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/ack", Json{{"seq", 6}}).code(), "invalid_cursor");
}

TEST_F(MessagesTest, PostsWaitForTheRekeyAfterADeparture) {
    TestDevice owner, member;
    const auto groupId = createGroup(owner);
    admit(owner, member, groupId);
    // The departure sets the rekey flag, so even the owner cannot post at epoch 1 until the
    // rotation.
    ASSERT_EQ(leave(member, groupId, uuidV4()).status, 200);
    const auto refused = post(owner, groupId, seal(owner, groupId, key, 1));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.code(), "rekey_required");
}

class AdmissionFloorTest : public ServiceTest {
protected:
    // The floor reaches one second before a member joins.
    AdmissionFloorTest() : ServiceTest(ServiceOptions{{}, {"admissionHistorySeconds=1"}}) {}
};

TEST_F(AdmissionFloorTest, ANewMemberNeverReadsEntriesBelowItsFloor) {
    TestDevice owner, late;
    const Bytes key = randomBytes(32);
    const auto groupId = createGroup(owner);
    ASSERT_EQ(post(owner, groupId, seal(owner, groupId, key, 1, "old")).status, 200);
    // Sleeps 1500 ms so the "old" message is stored more than the 1 s window before the late
    // member joins.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    admit(owner, late, groupId);
    const auto recent = seal(owner, groupId, key, 1, "new");
    ASSERT_EQ(post(owner, groupId, recent).status, 200);

    const auto seen = call(late, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100");
    ASSERT_EQ(seen.status, 200);
    ASSERT_EQ(seen.json["messages"].size(), 1u);
    EXPECT_EQ(seen.json["messages"][0]["messageId"], recent.messageId);
    // Only seq 2 is visible, and nextCursor is 2 because the entries below the floor are skipped.
    EXPECT_EQ(seen.json["nextCursor"], 2);
    const auto floor = seen.json["historySince"].get<std::int64_t>();
    // The floor is joinedAt minus 1000 ms, from the 1 second setting.
    EXPECT_EQ(floor, seen.json["joinedAt"].get<std::int64_t>() - 1000);
    EXPECT_GE(seen.json["messages"][0]["storedAt"].get<std::int64_t>(), floor);
    // The owner, admitted earlier, still reads both.
    EXPECT_EQ(call(owner, "GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100").json["messages"].size(), 2u);
}

}  // namespace
}  // namespace hushwren::testing
