// Group keys end to end: grants by the owner, each member's own wrapped copy (unwrapped with the
// protocol core), the checks on every wrapped key, the key rotation after a departure with its
// idempotency, and participation tickets that verify with the printed policy key.
#include "core/group_key_wrapping.h"
#include "core/member.h"
#include "core/participation_ticket.h"
#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Fixture with a path helper, a member lookup and two random group keys. Google Test builds a new
// fixture for each test, so the keys differ between tests.
class KeysTest : public ServiceTest {
protected:
    std::string keys(const std::string& groupId) { return "/v1/groups/" + groupId + "/keys"; }
    // Reads the group as `reader` and returns the member entry whose deviceId matches `who`, or
    // JSON null if there is none.
    Json member(const TestDevice& reader, const std::string& groupId, const TestDevice& who) {
        const auto group = call(reader, "GET", "/v1/groups/" + groupId);
        for (const auto& m : group.json["members"]) {
            if (m["deviceId"] == who.deviceId()) return m;
        }
        return nullptr;
    }
    const Bytes key1 = randomBytes(32);
    const Bytes key2 = randomBytes(32);
};

TEST_F(KeysTest, TheOwnerGrantsKeysThatOnlyTheRecipientCanFetch) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    // Before any grant, the epoch is 1 and the member has no wrapped key.
    EXPECT_EQ(call(guest, "GET", keys(groupId)).json, (Json{{"keyEpoch", 1}, {"wrappedKey", nullptr}}));

    // wrapFor wraps key1 at epoch 1 for the listed recipients only, here just the guest.
    const auto granted =
        call(owner, "POST", keys(groupId), Json{{"keyEpoch", 1}, {"wrappedKeys", wrapFor(owner, groupId, key1, 1, {&guest})}});
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(member(owner, groupId, guest)["grantedKeyEpoch"], 1);

    const auto fetched = call(guest, "GET", keys(groupId));
    ASSERT_TRUE(fetched.json["wrappedKey"].is_object()) << fetched.body;
    const auto wrapped = WrappedGroupKey::fromJson(fetched.json["wrappedKey"]);
    // Unwrapping takes the sender's device ID and public key as well as the recipient's keys, so
    // it checks that the owner wrapped the key and that it is meant for the guest.
    const auto unwrapped = unwrapGroupKey(guest.crypto(), guest.encryption(), owner.deviceId(), groupId,
                                          owner.publicKey(), guest.identity(), wrapped);
    EXPECT_EQ(unwrapped.bytes(), key1);
    // The grant listed only the guest, so the owner has no copy of its own.
    EXPECT_EQ(call(owner, "GET", keys(groupId)).json["wrappedKey"], nullptr) << "nothing was wrapped for the owner";
}

TEST_F(KeysTest, WrappedKeysAreCheckedForFormatSenderRecipientAndSignature) {
    TestDevice owner, guest, stranger;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    auto post = [&](const TestDevice& by, Json list, std::int64_t epoch = 1) {
        return call(by, "POST", keys(groupId), Json{{"keyEpoch", epoch}, {"wrappedKeys", std::move(list)}});
    };
    auto good = wrapFor(owner, groupId, key1, 1, {&guest});
    // Appends "=" to an otherwise valid base64 nonce, and the server refuses the changed encoding.
    auto padded = good;
    padded[0]["nonce"] = padded[0]["nonce"].get<std::string>() + "=";
    // Adds an unknown field to an otherwise valid entry.
    auto tenKeys = good;
    tenKeys[0]["extra"] = 1;
    auto forged = good;
    // Takes the ciphertext from a different wrap, so the signature no longer covers the content.
    forged[0]["ciphertext"] = wrapFor(owner, groupId, key2, 1, {&guest})[0]["ciphertext"];
    // Addressed to the guest's device ID but encrypted to the stranger's encryption key, which the
    // server must catch as a key that does not match the enrolled one.
    auto staleKey = Json::array({wrapGroupKey(owner.crypto(), groupId, key1, 1, guest.deviceId(),
                                              stranger.encryption().encryptionPublicKey, owner.identity())
                                     .toJson()});
    struct Case {
        const char* name;
        const TestDevice* by;
        Json list;
        std::int64_t epoch;
        const char* code;
    };
    const Case cases[] = {
        {"padded field", &owner, padded, 1, "invalid_wrapped_key"},
        {"tenth key", &owner, tenKeys, 1, "invalid_wrapped_key"},
        {"altered ciphertext", &owner, forged, 1, "invalid_wrapped_key"},
        {"not the owner", &guest, wrapFor(guest, groupId, key1, 1, {&owner}), 1, "owner_required"},
        {"wrong epoch", &owner, wrapFor(owner, groupId, key1, 2, {&guest}), 2, "key_epoch_mismatch"},
        {"recipient not a member", &owner, wrapFor(owner, groupId, key1, 1, {&stranger}), 1, "recipient_not_enrolled"},
        {"recipient key not enrolled", &owner, staleKey, 1, "recipient_key_mismatch"},
        {"recipient twice", &owner, Json::array({good[0], good[0]}), 1, "duplicate_recipient"},
    };
    // Every case must fail with at least 400 and its own code.
    for (const auto& c : cases) {
        const auto reply = post(*c.by, c.list, c.epoch);
        EXPECT_GE(reply.status, 400) << c.name;
        EXPECT_EQ(reply.code(), c.code) << c.name << ": " << reply.body;
    }
    // After all the refusals the guest's grant epoch is still 0, so no case stored anything, not
    // even in part.
    EXPECT_EQ(member(owner, groupId, guest)["grantedKeyEpoch"], 0) << "nothing was stored";
}

TEST_F(KeysTest, ARotationNeedsEveryEligibleMemberAndIsIdempotent) {
    TestDevice owner, stays, leaves;
    const auto groupId = createGroup(owner);
    admit(owner, stays, groupId);
    admit(owner, leaves, groupId);
    // Created at epoch 1, before the departure. It is used at the end to show that old invites end
    // with the rotation.
    const auto invite = createInvite(owner, groupId);
    ASSERT_EQ(leave(leaves, groupId, uuidV4()).status, 200);
    // One member leaving is enough to require a rekey.
    ASSERT_EQ(call(owner, "GET", "/v1/groups/" + groupId).json["rekeyRequired"], true);

    // expectedKeyEpoch defaults to 1, the epoch the group is at before the rotation.
    auto attempt = [&](const std::string& rotationId, Json list, std::int64_t expected = 1) {
        return call(owner, "POST", "/v1/groups/" + groupId + "/rekey",
                    Json{{"rotationId", rotationId}, {"expectedKeyEpoch", expected}, {"wrappedKeys", std::move(list)}});
    };
    // A member without a wrapped key (the owner itself here) makes the whole rotation fail.
    EXPECT_EQ(attempt(uuidV4(), wrapFor(owner, groupId, key2, 2, {&stays})).code(), "recipient_not_enrolled");
    // Including the departed member is refused the same way as leaving one out.
    EXPECT_EQ(attempt(uuidV4(), wrapFor(owner, groupId, key2, 2, {&owner, &stays, &leaves})).code(),
              "recipient_not_enrolled");
    // Expecting epoch 2 while the group is at 1 is refused, even with keys wrapped for epoch 3.
    EXPECT_EQ(attempt(uuidV4(), wrapFor(owner, groupId, key2, 3, {&owner, &stays}), 2).code(), "key_epoch_mismatch");

    const std::string rotationId = uuidV4();
    const auto list = wrapFor(owner, groupId, key2, 2, {&owner, &stays});
    const auto done = attempt(rotationId, list);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["keyEpoch"], 2);
    // Replaying the same rotation ID with the same list returns epoch 2 again, not 3.
    EXPECT_EQ(attempt(rotationId, list).json["keyEpoch"], 2) << "the same rotation again";
    // The same rotation ID with a newly wrapped list of the same key is a conflict, so the server
    // compares content, not only the ID.
    EXPECT_EQ(attempt(rotationId, wrapFor(owner, groupId, key2, 2, {&owner, &stays})).code(), "rotation_conflict");

    const auto group = call(stays, "GET", "/v1/groups/" + groupId).json;
    EXPECT_EQ(group["keyEpoch"], 2);
    EXPECT_EQ(group["rekeyRequired"], false);
    EXPECT_EQ(member(owner, groupId, stays)["grantedKeyEpoch"], 2);
    const auto mine = call(owner, "GET", keys(groupId)).json;
    ASSERT_TRUE(mine["wrappedKey"].is_object());
    // The owner wrapped key2 for itself in the rotation and can unwrap it with its own keys.
    EXPECT_EQ(unwrapGroupKey(owner.crypto(), owner.encryption(), owner.deviceId(), groupId, owner.publicKey(),
                             owner.identity(), WrappedGroupKey::fromJson(mine["wrappedKey"]))
                  .bytes(),
              key2);

    // Old-epoch envelopes and invites are over; new ones work.
    EXPECT_EQ(post(owner, groupId, seal(owner, groupId, key1, 1)).code(), "key_epoch_mismatch");
    EXPECT_EQ(post(stays, groupId, seal(stays, groupId, key2, 2)).status, 200);
    TestDevice newcomer;
    enroll(newcomer);
    // The invite from before the rotation is refused at its epoch 1. An invite created at epoch 2
    // works.
    EXPECT_EQ(join(newcomer, groupId, invite, 1).code(), "invite_unavailable");
    EXPECT_EQ(join(newcomer, groupId, createInvite(stays, groupId, 2), 2).status, 200);
}

TEST_F(KeysTest, TicketsVerifyWithThePrintedPolicyKey) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const auto wire = call(guest, "GET", "/v1/groups/" + groupId + "/participation");
    ASSERT_EQ(wire.status, 200) << wire.body;
    // A separate CryptoService, so the ticket is checked on the client side independently of the
    // devices.
    const CryptoService crypto;
    ParticipationTicketOptions options;
    options.expectedEncryptionPublicKey = guest.encryption().encryptionPublicKey;
    const auto ticket = ParticipationTicket::verify(wire.json, crypto, service->policyKey(), guest.deviceId(), groupId,
                                                    1, guest.publicKey(), options);
    EXPECT_EQ(ticket.clientBuild, 12);
    EXPECT_EQ(ticket.policy.minClientBuild, 12);
    EXPECT_EQ(ticket.policy.policyRevision, 1);
    // A ticket policy lives at most 900000 ms, that is 15 minutes.
    EXPECT_LE(ticket.policy.expiresAt - ticket.policy.issuedAt, 900000);

    TestDevice stranger;
    EXPECT_EQ(call(stranger, "GET", "/v1/groups/" + groupId + "/participation").status, 404);
    ASSERT_EQ(leave(guest, groupId, uuidV4()).status, 200);
    // After the guest leaves, tickets are refused even to the owner until the rotation.
    EXPECT_EQ(call(owner, "GET", "/v1/groups/" + groupId + "/participation").code(), "rekey_required");
}

}  // namespace
}  // namespace hushwren::testing
