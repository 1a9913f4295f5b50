// Group endpoints: create, list, read with members, join with an invite, leave. A departure marks
// the group for a key rotation and bumps its membership revision; the owner's departure hands
// ownership to the longest-standing member; the last departure closes the group for good. Every
// admission records "joinedAt" and the history floor before it (24 hours unless configured).
#include <algorithm>

#include "core/base64.h"
#include "core/member.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "core/text.h"
#include "server/service/service_api.h"

namespace hushwren::server {
namespace {

// One 410 covers every invite failure (missing, revoked, expired, used up, wrong epoch, wrong
// secret), so a joiner cannot tell which check failed.
ApiError inviteUnavailable() {
    return ApiError(410, "invite_unavailable", "This invitation is no longer valid.");
}

}  // namespace

// forUpdate picks groupForUpdate for the write paths. A closed group answers 410, while an unknown
// one answers 404.
GroupRow ServiceApi::requireGroup(const std::string& groupId, bool forUpdate) {
    auto group = forUpdate ? store_.groupForUpdate(groupId) : store_.group(groupId);
    if (!group) throw notFound("No such group.");
    if (group->closed) throw ApiError(410, "group_closed", "This group has been closed.");
    return *group;
}

// A device that was never in the group gets the same 404 as a missing group. A device that left
// gets 403 group_left instead.
MembershipRow ServiceApi::requireMember(const GroupRow& group, const std::string& deviceId) {
    auto membership = store_.membership(group.groupId, deviceId);
    if (!membership) throw notFound("No such group.");
    if (!membership->active) throw forbidden("group_left", "This device has left the group.");
    return *membership;
}

// The device fields are copied as stored. Only grantedKeyEpoch comes from the membership, so the
// same device can show different epochs in different groups.
Member ServiceApi::memberOf(const DeviceRow& d, std::int64_t grantedKeyEpoch) {
    Member m;
    m.deviceId = d.deviceId;
    m.publicKey = d.publicKey;
    m.displayName = d.displayName;
    m.encryptionPublicKey = d.encryptionPublicKey;
    m.clientBuild = d.clientBuild;
    m.protocolVersion = d.protocolVersion;
    m.privacyEpoch = d.privacyEpoch;
    m.grantedKeyEpoch = grantedKeyEpoch;
    return m;
}

// Stored rows are mixed with live presence. onlineCount and presenceObservedAt come from the hub
// and the clock at answer time, and the TTL is turned into milliseconds (30 s gives 30,000).
Json ServiceApi::summary(const GroupRow& g, const MembershipRow& m) const {
    Json j = Json::object();
    j["groupId"] = g.groupId;
    j["name"] = g.name;
    j["ownerId"] = g.ownerId;
    j["createdAt"] = g.createdAt;
    j["lastSeq"] = g.lastSeq;
    j["keyEpoch"] = g.keyEpoch;
    j["protocolVersion"] = g.protocolVersion;
    j["privacyEpoch"] = g.privacyEpoch;
    j["minClientBuild"] = g.minClientBuild;
    j["rekeyRequired"] = g.rekeyRequired;
    j["membershipRevision"] = g.membershipRevision;
    j["joinedAt"] = m.joinedAt;
    j["historySince"] = m.historySince;
    j["grantedKeyEpoch"] = m.grantedKeyEpoch;
    j["onlineCount"] = hub_.onlineCount(g.groupId);
    j["presenceTtlMs"] = config_.presence.ttlSeconds * 1000;
    j["presenceObservedAt"] = now();
    return j;
}

Json ServiceApi::groupSummaryFor(const std::string& groupId, const std::string& deviceId) {
    const auto group = requireGroup(groupId);
    return summary(group, requireMember(group, deviceId));
}

// Unlike requireGroup and requireMember, this never throws. It returns false for a missing or
// closed group and for a device that never joined or has left.
bool ServiceApi::isActiveMember(const std::string& groupId, const std::string& deviceId) {
    const auto group = store_.group(groupId);
    if (!group || group->closed) return false;
    const auto membership = store_.membership(groupId, deviceId);
    return membership && membership->active;
}

Json ServiceApi::createGroup(Context& ctx) {
    const Json b = body(ctx);
    const auto& groupId = fields::text(b, "groupId", 36);
    if (!isUuidV4(groupId)) throw invalidBody("\"groupId\" must be a version-4 UUID.");
    const auto& rawName = fields::text(b, "name", 1024);
    if (!isValidUtf8(rawName)) throw invalidBody("\"name\" must be valid UTF-8.");
    const std::string name = trimWhiteSpace(rawName);
    // The length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as 2 toward the 60.
    const auto length = utf16Length(name);
    if (length < 1 || length > 60) throw invalidBody("\"name\" must hold 1 to 60 characters.");
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) throw invalidBody("\"name\" must not contain control characters.");
    }

    StoreTransaction tx(store_);
    if (const auto existing = store_.group(groupId)) {
        // A retry of the same creation (its answer was lost) gets the same group back.
        const auto membership = store_.membership(groupId, ctx.caller.deviceId);
        // The earlier group is returned only when every condition matches: still open, same owner,
        // same name, and the caller still an active member. Any other clash is a 409.
        if (!existing->closed && existing->ownerId == ctx.caller.deviceId && existing->name == name && membership &&
            membership->active) {
            return summary(*existing, *membership);
        }
        throw conflict("group_exists", "A group with this ID already exists.");
    }
    // The count is taken before the new group exists, so a device already at the limit is refused.
    if (static_cast<std::int64_t>(store_.activeGroupIdsOf(ctx.caller.deviceId).size()) >=
        config_.limits.maxGroupsPerDevice) {
        throw conflict("too_many_groups", "This device belongs to too many groups.");
    }
    // The quota is checked before the writes and charged after them, both inside the transaction,
    // so a refused or rolled-back creation costs nothing.
    requireQuota(ctx.caller);

    GroupRow group;
    group.groupId = groupId;
    group.name = name;
    group.ownerId = ctx.caller.deviceId;
    group.createdAt = ctx.now;
    group.membershipRevision = 1;
    MembershipRow membership;
    membership.groupId = groupId;
    membership.deviceId = ctx.caller.deviceId;
    membership.active = true;
    membership.joinedAt = ctx.now;
    // The history floor reaches back from joinedAt. With admissionHistorySeconds = 86,400,
    // historySince is 86,400,000 before now.
    membership.historySince = ctx.now - config_.admissionHistorySeconds * 1000;

    store_.insertGroup(group);
    store_.upsertMembership(membership);
    chargeQuota(ctx.caller);
    tx.commit();
    return summary(group, membership);
}

Json ServiceApi::listGroups(Context& ctx) {
    Json groups = Json::array();
    // A group or membership row that has gone missing is skipped rather than refused.
    for (const auto& groupId : store_.activeGroupIdsOf(ctx.caller.deviceId)) {
        const auto group = store_.group(groupId);
        const auto membership = store_.membership(groupId, ctx.caller.deviceId);
        if (group && membership) groups.push_back(summary(*group, *membership));
    }
    return Json{{"groups", std::move(groups)}, {"watchVersion", 1}};
}

Json ServiceApi::readGroup(Context& ctx, const std::string& groupId) {
    const auto group = requireGroup(groupId);
    Json answer = summary(group, requireMember(group, ctx.caller.deviceId));
    Json members = Json::array();
    // Only active members are listed; departed devices never appear.
    for (const auto& view : store_.activeMembers(groupId)) {
        members.push_back(memberOf(view.device, view.membership.grantedKeyEpoch).toJson());
    }
    answer["members"] = std::move(members);
    return answer;
}

Json ServiceApi::joinGroup(Context& ctx, const std::string& groupId) {
    const Json b = body(ctx);
    const auto& inviteId = fields::text(b, "inviteId", 36);
    if (!isUuidV4(inviteId)) throw invalidBody("\"inviteId\" must be a version-4 UUID.");
    const auto& secret = fields::canonicalB64(b, "secret", 32);
    const auto keyEpoch = fields::integer(b, "keyEpoch", 1, kMaxSafeInteger);

    StoreTransaction tx(store_);
    auto group = requireGroup(groupId, true);
    auto membership = store_.membership(groupId, ctx.caller.deviceId);
    // A device that is already active gets its summary back without using up an invite.
    if (membership && membership->active) return summary(group, *membership);  // already a member

    const auto invite = store_.invite(groupId, inviteId);
    // Both the invite's epoch and the epoch the joiner claims must equal the group's current one.
    // An invite issued before a key rotation therefore stops working.
    if (!invite || invite->revoked || invite->expiresAt <= ctx.now || invite->uses >= invite->maxUses ||
        invite->keyEpoch != group.keyEpoch || keyEpoch != group.keyEpoch) {
        throw inviteUnavailable();
    }
    // Only the hash of the secret is stored. The presented secret is hashed and compared in
    // constant time, and a stored hash that fails to decode counts as a mismatch.
    const Bytes presented = sha256(unb64(secret));
    const auto expected = unb64Canonical(invite->secretHash);
    if (!expected || !constantTimeEquals(presented, *expected)) throw inviteUnavailable();
    // Capacity is checked only after the invite proves valid, so an unusable invite answers 410
    // even when the group is full.
    if (store_.activeMemberCount(groupId) >= config_.limits.maxMembers) {
        throw conflict("group_full", "This group has reached its member limit.");
    }
    if (static_cast<std::int64_t>(store_.activeGroupIdsOf(ctx.caller.deviceId).size()) >=
        config_.limits.maxGroupsPerDevice) {
        throw conflict("too_many_groups", "This device belongs to too many groups.");
    }
    requireQuota(ctx.caller);

    MembershipRow admitted;
    admitted.groupId = groupId;
    admitted.deviceId = ctx.caller.deviceId;
    admitted.active = true;
    admitted.joinedAt = ctx.now;
    admitted.historySince = ctx.now - config_.admissionHistorySeconds * 1000;
    // The leaveId of an earlier departure is kept, so leaveGroup can recognise a retry of that old
    // leave as stale.
    admitted.leaveId = membership ? membership->leaveId : std::nullopt;
    group.membershipRevision += 1;

    // Each successful join uses one invite use. With maxUses = 3, the fourth join sees uses >=
    // maxUses and gets 410.
    store_.setInviteUses(groupId, inviteId, invite->uses + 1);
    store_.upsertMembership(admitted);
    store_.updateGroup(group);
    chargeQuota(ctx.caller);
    tx.commit();

    // Other members are told only after the commit, with the revision bumped above.
    afterCommit([this, groupId] { hub_.membersChanged(groupId); });
    return summary(group, admitted);
}

Json ServiceApi::leaveGroup(Context& ctx, const std::string& groupId) {
    const Json b = body(ctx);
    const auto& leaveId = fields::text(b, "leaveId", 128);
    if (!isIdToken(leaveId)) throw invalidBody("\"leaveId\" must be an identifier.");

    StoreTransaction tx(store_);
    // This skips requireGroup, so a closed group still reaches the membership check, and a
    // repeated leave after closure answers success instead of 410.
    auto group = store_.groupForUpdate(groupId);
    if (!group) throw notFound("No such group.");
    auto membership = store_.membership(groupId, ctx.caller.deviceId);
    if (!membership) throw notFound("No such group.");
    const Json answer{{"left", true}, {"leaveId", leaveId}, {"groupId", groupId}};
    // Not a member any more (an earlier leave, or the group closed with it): leaving again is done.
    if (!membership->active) return answer;
    // A member that rejoined must not be removed by a retry of its earlier departure.
    if (membership->leaveId == leaveId) {
        throw conflict("stale_leave", "This departure was already completed before the device rejoined.");
    }

    // The departure is kept as an inactive row with its leaveId, not deleted. A later join reuses
    // the row and carries the leaveId forward.
    membership->active = false;
    membership->leaveId = leaveId;
    std::vector<MemberView> remaining;
    // remaining excludes the caller, whose row is still active in the store until the upsert
    // below.
    for (auto& view : store_.activeMembers(groupId)) {
        if (view.device.deviceId != ctx.caller.deviceId) remaining.push_back(std::move(view));
    }
    if (remaining.empty()) {
        group->closed = true;
    } else {
        // The new owner is the first of remaining, in the order activeMembers returns them.
        if (group->ownerId == ctx.caller.deviceId) group->ownerId = remaining.front().device.deviceId;
        // A remaining group must rotate its key; createInvite refuses new invites until this flag
        // is cleared.
        group->rekeyRequired = true;
    }
    group->membershipRevision += 1;

    store_.upsertMembership(*membership);
    store_.updateGroup(*group);
    tx.commit();

    // membersChanged goes out only for a group that stays open. deviceLeft, and groupClosed when
    // the group closed, wait for afterDurable.
    if (!group->closed) afterCommit([this, groupId] { hub_.membersChanged(groupId); });
    afterDurable([this, groupId, deviceId = ctx.caller.deviceId, closed = group->closed] {
        hub_.deviceLeft(groupId, deviceId);
        if (closed) hub_.groupClosed(groupId);
    });
    return answer;
}

}  // namespace hushwren::server
