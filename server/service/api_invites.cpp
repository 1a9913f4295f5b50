// Invites and short invite codes. The service keeps only an invite's secret hash, expiry, use
// count and key epoch, and for a short code an encrypted blob under the code's lookup hash; it can
// read neither the invite nor its group key. An invite is usable while it is not revoked, not
// expired, not used up and issued for the group's current key epoch.
#include "core/base64.h"
#include "core/patterns.h"
#include "core/short_invite_service.h"
#include "server/service/service_api.h"

namespace hushwren::server {
namespace {

// Every refusal on an existing invite or code uses this one 410, so the reason stays hidden.
ApiError inviteUnavailable() {
    return ApiError(410, "invite_unavailable", "This invitation is no longer valid.");
}

// Unlike joinGroup, this also checks the group's closed flag, because resolveShortCode reads the
// group without requireGroup.
bool usable(const InviteRow& invite, const GroupRow& group, std::int64_t now) {
    return !invite.revoked && !group.closed && invite.expiresAt > now && invite.uses < invite.maxUses &&
           invite.keyEpoch == group.keyEpoch;
}

// Only lower-case hex is accepted, so one hash has a single spelling; uppercase digits are
// refused.
bool isLookupHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Group and membership are checked before the body is parsed, so a non-member gets 404 or 403
// before any field error.
Json ServiceApi::createInvite(Context& ctx, const std::string& groupId) {
    StoreTransaction tx(store_);
    const auto group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    const Json b = body(ctx);
    const auto& inviteId = fields::text(b, "inviteId", 36);
    if (!isUuidV4(inviteId)) throw invalidBody("\"inviteId\" must be a version-4 UUID.");
    const auto& secretHash = fields::canonicalB64(b, "secretHash", 32);
    const auto expiresAt = fields::integer(b, "expiresAt", 1, kMaxSafeInteger);
    // The ceiling leaves room for the creator. With maxMembers = 50, an invite allows at most 49
    // uses.
    const auto maxUses = fields::integer(b, "maxUses", 1, config_.limits.maxMembers - 1);
    const auto keyEpoch = fields::integer(b, "keyEpoch", 1, kMaxSafeInteger);
    // With now = 1,000,000 and maxInviteLifetimeSeconds = 3,600, expiresAt must lie in (1,000,000,
    // 4,600,000].
    if (expiresAt <= ctx.now || expiresAt > ctx.now + config_.limits.maxInviteLifetimeSeconds * 1000) {
        throw invalidBody("\"expiresAt\" must lie in the future, within the longest invite lifetime.");
    }
    if (keyEpoch != group.keyEpoch) throw conflict("key_epoch_mismatch", "The group has moved to another key epoch.");
    // After a departure, new invites wait until the owner has rotated the key.
    if (group.rekeyRequired) {
        throw conflict("rekey_required", "The owner must rotate the group key before new invitations are issued.");
    }

    InviteRow invite;
    invite.groupId = groupId;
    invite.inviteId = inviteId;
    invite.creatorId = ctx.caller.deviceId;
    invite.secretHash = secretHash;
    invite.expiresAt = expiresAt;
    invite.maxUses = maxUses;
    invite.keyEpoch = keyEpoch;
    const Json answer{{"inviteId", inviteId}, {"expiresAt", expiresAt}, {"maxUses", maxUses}, {"keyEpoch", keyEpoch}};
    // A resend that matches in every field answers as before, without charging the quota again. A
    // difference in any field is a 409.
    if (const auto existing = store_.invite(groupId, inviteId)) {
        // The same invite sent again (its answer was lost) is accepted once more.
        if (existing->creatorId == invite.creatorId && existing->secretHash == secretHash &&
            existing->expiresAt == expiresAt && existing->maxUses == maxUses && existing->keyEpoch == keyEpoch) {
            return answer;
        }
        throw conflict("invite_exists", "An invitation with this ID already exists.");
    }
    requireQuota(ctx.caller);
    store_.insertInvite(invite, ctx.now);
    chargeQuota(ctx.caller);
    tx.commit();
    return answer;
}

Json ServiceApi::revokeInvite(Context& ctx, const std::string& groupId, const std::string& inviteId) {
    StoreTransaction tx(store_);
    const auto group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    const auto invite = store_.invite(groupId, inviteId);
    if (!invite) throw notFound("No such invitation.");
    // Any member may look the invite up, but only its creator or the group owner may revoke it.
    if (invite->creatorId != ctx.caller.deviceId && group.ownerId != ctx.caller.deviceId) {
        throw forbidden("not_allowed", "Only the invitation's creator or the owner may revoke it.");
    }
    // Revoking an invite that is already revoked changes nothing and still answers revoked true.
    if (!invite->revoked) store_.revokeInvite(groupId, inviteId);
    tx.commit();
    return Json{{"inviteId", inviteId}, {"revoked", true}};
}

Json ServiceApi::storeShortCode(Context& ctx, const std::string& groupId, const std::string& inviteId) {
    StoreTransaction tx(store_);
    const auto group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    const auto invite = store_.invite(groupId, inviteId);
    if (!invite) throw notFound("No such invitation.");
    // A code is stored only for an invite that could be used right now.
    if (!usable(*invite, group, ctx.now)) throw inviteUnavailable();

    const Json b = body(ctx);
    // Only version 1 is accepted; the parsed value itself is discarded.
    fields::integer(b, "v", 1, 1);
    const auto& lookupHash = fields::text(b, "lookupHash", 64);
    if (!isLookupHash(lookupHash)) throw invalidBody("\"lookupHash\" must be 64 lower-case hexadecimal digits.");
    const auto& nonce = fields::canonicalB64(b, "nonce", 12);
    // The text length is capped before decoding, so an oversized field is refused without being
    // decoded.
    const auto& ciphertext = fields::text(b, "ciphertext", kMaxShortInviteCiphertextLength);
    const auto sealed = unb64Canonical(ciphertext);
    if (!sealed || sealed->size() < kMinShortInviteCiphertextBytes || sealed->size() > kMaxShortInviteCiphertextBytes) {
        throw invalidBody("\"ciphertext\" must be base64url without padding of 17 to 6144 bytes.");
    }
    // An "expiresAt" in the body is accepted; the expiry is always the invitation's own.
    if (const auto it = b.find("expiresAt"); it != b.end() && !jsonInteger(*it, 0, kMaxSafeInteger)) {
        throw invalidBody("\"expiresAt\" must be an integer.");
    }

    const Json answer{{"v", 1}, {"expiresAt", invite->expiresAt}};
    // Lookup hashes are unique across all groups. An identical resend answers again; anything else
    // under the same hash is a 409.
    if (const auto existing = store_.inviteCode(lookupHash)) {
        if (existing->groupId == groupId && existing->inviteId == inviteId && existing->nonce == nonce &&
            existing->ciphertext == ciphertext) {
            return answer;
        }
        throw conflict("invite_code_conflict", "This invitation code is already taken.");
    }
    requireQuota(ctx.caller);
    store_.insertInviteCode(InviteCodeRow{lookupHash, groupId, inviteId, nonce, ciphertext}, ctx.now);
    chargeQuota(ctx.caller);
    tx.commit();
    return answer;
}

Json ServiceApi::resolveShortCode(Context& ctx, const std::string& lookupHash) {
    // A malformed hash gets the same 404 as an unknown one.
    if (!isLookupHash(lookupHash)) throw notFound("No such invitation code.");
    const auto code = store_.inviteCode(lookupHash);
    if (!code) throw notFound("No such invitation code.");
    const auto group = store_.group(code->groupId);
    const auto invite = store_.invite(code->groupId, code->inviteId);
    // The code row outlives its invite. Once the invite or group becomes unusable, resolving the
    // code answers 410 rather than 404.
    if (!group || !invite || !usable(*invite, *group, ctx.now)) throw inviteUnavailable();
    return Json{{"v", 1}, {"nonce", code->nonce}, {"ciphertext", code->ciphertext}, {"expiresAt", invite->expiresAt}};
}

}  // namespace hushwren::server
