// Invites and short invite codes end to end: what makes an invite unavailable (wrong secret,
// expiry, uses, revocation), and short codes stored and resolved with the protocol core's own
// sealing, including conflicts and unknown codes.
#include <thread>

#include "core/base64.h"
#include "core/invite.h"
#include "core/random.h"
#include "core/short_invite_service.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

// Fixture whose helpers turn a server-issued invite secret into a complete Invite and supply the
// parse options that opening a resolved short code needs.
class InvitesTest : public ServiceTest {
protected:
    // The server supplies the invite ID, secret and expiry, and the other fields are fixed. The
    // short-code test compares the opened invite with this one, so every field set here must
    // survive sealing and opening unchanged.
    Invite inviteFor(const std::string& groupId, const InviteSecret& secret) {
        Invite invite;
        invite.server = service->url();
        invite.groupId = groupId;
        invite.name = "Team";
        invite.inviteId = secret.inviteId;
        invite.secret = secret.secret;
        // A fresh random 32-byte group key on each call, so two invites built from the same secret
        // are never equal.
        invite.groupKey = b64(randomBytes(32));
        invite.expiresAt = secret.expiresAt;
        invite.keyEpoch = 1;
        invite.protocolVersion = 2;
        invite.privacyEpoch = 2;
        invite.minClientBuild = 12;
        return invite;
    }
    // The normaliser returns the address unchanged, so the server URL in the opened invite must
    // match the one stored byte for byte. The time is taken when this is called.
    InviteParseOptions parseOptions() {
        InviteParseOptions options;
        options.normalise = [](std::string_view address) { return std::string(address); };
        options.nowMs = wallClockMs();
        return options;
    }
};

TEST_F(InvitesTest, AnInviteIsUnavailableWithAWrongSecretAfterItsUsesExpiryOrRevocation) {
    TestDevice owner, a, b, c, d;
    const auto groupId = createGroup(owner);
    for (auto* device : {&a, &b, &c, &d}) enroll(*device);

    // The invite ID stays valid and only the secret is replaced, so the refusal comes from the
    // secret check alone. It returns the same generic code as every other unavailable case.
    auto wrongSecret = createInvite(owner, groupId);
    wrongSecret.secret = b64(randomBytes(32));
    EXPECT_EQ(join(a, groupId, wrongSecret).code(), "invite_unavailable");

    // Judging by the "used up" expectation below, this invite allows one use: a's join consumes it
    // and b's is refused.
    const auto single = createInvite(owner, groupId, 1, 1);
    EXPECT_EQ(join(a, groupId, single).status, 200);
    EXPECT_EQ(join(b, groupId, single).code(), "invite_unavailable") << "used up";

    // a joined with the single-use invite, so it is a member and may create and revoke invites.
    // b's join failed, so its delete gets 404.
    const auto revoked = createInvite(a, groupId);
    EXPECT_EQ(call(b, "DELETE", "/v1/groups/" + groupId + "/invites/" + revoked.inviteId).status, 404)
        << "not a member yet";
    EXPECT_EQ(call(a, "DELETE", "/v1/groups/" + groupId + "/invites/" + revoked.inviteId).status, 200);
    EXPECT_EQ(join(b, groupId, revoked).code(), "invite_unavailable");

    // The invite lives 1200 ms, and the 1500 ms sleep leaves a 300 ms margin past expiry.
    const auto brief = createInvite(owner, groupId, 1, 49, 1200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(join(c, groupId, brief).code(), "invite_unavailable") << "expired";

    const auto valid = createInvite(owner, groupId);
    // The group is still at key epoch 1, so a join claiming epoch 2 is refused. The next line
    // shows that this refusal did not use up the invite.
    EXPECT_EQ(join(c, groupId, valid, 2).code(), "invite_unavailable") << "another key epoch";
    EXPECT_EQ(join(c, groupId, valid).status, 200);
    EXPECT_EQ(join(d, uuidV4(), valid).status, 404);

    // Invites of non-members, of a past expiry, or with too many uses are refused.
    TestDevice stranger;
    // stranger is never enrolled or admitted, so even the creation request gets 404.
    EXPECT_EQ(call(stranger, "POST", "/v1/groups/" + groupId + "/invites",
                   Json{{"inviteId", uuidV4()}, {"secretHash", b64(randomBytes(32))}, {"expiresAt", wallClockMs() + 60000},
                        {"maxUses", 49}, {"keyEpoch", 1}})
                  .status,
              404);
    // Compared with the 49 uses accepted earlier, a limit of 50 is refused. So is an expiry 1 ms
    // in the past.
    for (const auto& [expiresAt, maxUses] : {std::pair{wallClockMs() - 1, 49}, std::pair{wallClockMs() + 60000, 50}}) {
        EXPECT_EQ(call(owner, "POST", "/v1/groups/" + groupId + "/invites",
                       Json{{"inviteId", uuidV4()}, {"secretHash", b64(randomBytes(32))}, {"expiresAt", expiresAt},
                            {"maxUses", maxUses}, {"keyEpoch", 1}})
                      .code(),
                  "invalid_request");
    }
}

TEST_F(InvitesTest, ShortCodesResolveToTheSealedInviteUntilItIsRevoked) {
    TestDevice owner, member, guest;
    const auto groupId = createGroup(owner);
    admit(owner, member, groupId);
    enroll(guest);
    const auto secret = createInvite(member, groupId);
    const auto invite = inviteFor(groupId, secret);

    // The second prepareCreate below, for the same invite, is expected to give a different body,
    // which is why only the lookup hash is copied to force a conflict.
    auto create = ShortInviteService::prepareCreate(invite, service->url());
    create.body["expiresAt"] = invite.expiresAt;  // the endpoint index names it; it is accepted
    const auto stored = call(member, "POST", create.path, create.body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    ShortInviteService::confirmCreate(stored.json, invite);
    // Posting the identical body again succeeds, so storing a short code is idempotent.
    EXPECT_EQ(call(member, "POST", create.path, create.body).status, 200) << "the same code again";

    // Another blob under the same lookup hash is a conflict.
    auto clash = ShortInviteService::prepareCreate(invite, service->url());
    clash.body["lookupHash"] = create.body["lookupHash"];
    EXPECT_EQ(call(member, "POST", clash.path, clash.body).code(), "invite_code_conflict");

    // The prepared request is kept and passed to openResolved, so opening depends on state made
    // when the resolve was prepared, not only on the server reply.
    const auto request = ShortInviteService::prepareResolve(create.code);
    const auto resolved = call(guest, "GET", request.path);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    const auto opened = ShortInviteService::openResolved(resolved.json, request, service->url(), parseOptions());
    EXPECT_EQ(opened, invite);
    // The secret taken from the opened invite must still be accepted by the join endpoint.
    EXPECT_EQ(join(guest, groupId, InviteSecret{opened.inviteId, opened.secret, opened.expiresAt}).status, 200);

    const auto unknown = ShortInviteService::prepareResolve(b64(randomBytes(16)));
    EXPECT_EQ(call(guest, "GET", unknown.path).code(), "not_found");
    // A malformed code also answers not_found, not invalid_request.
    EXPECT_EQ(call(guest, "GET", "/v1/invite-codes/xyz").code(), "not_found");
    // The short-code path under an invite ID that does not exist gives not_found.
    EXPECT_EQ(call(member, "POST", "/v1/groups/" + groupId + "/invites/" + uuidV4() + "/short", create.body).code(),
              "not_found");

    // After revocation the stored code answers invite_unavailable rather than not_found, and
    // creating a new code for it is refused too.
    ASSERT_EQ(call(member, "DELETE", "/v1/groups/" + groupId + "/invites/" + secret.inviteId).status, 200);
    EXPECT_EQ(call(guest, "GET", request.path).code(), "invite_unavailable");
    auto late = ShortInviteService::prepareCreate(invite, service->url());
    EXPECT_EQ(call(member, "POST", late.path, late.body).code(), "invite_unavailable");

    // A fresh, unrevoked invite from the owner, so the refusal can only come from the malformed
    // lookup hash.
    auto bad = ShortInviteService::prepareCreate(inviteFor(groupId, createInvite(owner, groupId)), service->url());
    bad.body["lookupHash"] = "ABC";
    EXPECT_EQ(call(owner, "POST", bad.path, bad.body).code(), "invalid_request");
}

}  // namespace
}  // namespace hushwren::testing
