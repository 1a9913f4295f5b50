// Group keys and participation: the caller's wrapped key of the current epoch, the owner's grants
// of wrapped keys to members, the owner's key rotation (idempotent on its rotation ID, all or
// nothing, with a wrapped key for every eligible member) and participation tickets. The service
// checks every wrapped key's format, sender, recipient key and signature, but can never unwrap one.
#include <map>
#include <set>

#include "core/base64.h"
#include "core/errors.h"
#include "core/group.h"
#include "core/key_recipient.h"
#include "core/member.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "core/wrapped_group_key.h"
#include "server/service/service_api.h"

namespace hushwren::server {
namespace {

// Used when a wrapped key names a device that is not an active member or has no enrolled
// encryption key, and when rekey finds an eligible member without one.
ApiError notEnrolled() {
    return ApiError(409, "recipient_not_enrolled",
                    "The wrapped keys do not match the group's enrolled members; wrap again for the current list.");
}

// Used when a wrapped key's recipientKey differs from the member's stored encryption key.
ApiError keyMismatch() {
    return ApiError(409, "recipient_key_mismatch",
                    "A wrapped key names an encryption key that the member has not enrolled.");
}

void requireOwner(const GroupRow& group, const Caller& caller) {
    if (group.ownerId != caller.deviceId) throw forbidden("owner_required", "Only the group's owner may do this.");
}

}  // namespace

// Copies the row's key-related fields into a Group so isEligibleKeyRecipient can judge the device
// against it and the configured minimum client build; rekey uses it to find who must get a key.
bool ServiceApi::eligibleForKeys(const GroupRow& g, const DeviceRow& d) const {
    Group group;
    group.groupId = g.groupId;
    group.keyEpoch = g.keyEpoch;
    group.protocolVersion = g.protocolVersion;
    group.privacyEpoch = g.privacyEpoch;
    group.minClientBuild = g.minClientBuild;
    return isEligibleKeyRecipient(group, memberOf(d), Json{{"minClientBuild", config_.policy.minClientBuild}});
}

// Checks one wrapped key's format, epoch, sender and owner signature, and returns its recipient;
// membership is left to checkKeyGrants. A parse failure becomes a 400 with the parser's detail.
std::string ServiceApi::checkWrappedKey(const GroupRow& group, const std::string& ownerPublicKey,
                                        const Json& json, std::int64_t keyEpoch) {
    WrappedGroupKey wrapped;
    try {
        wrapped = WrappedGroupKey::fromJson(json);
    } catch (const FormatError& error) {
        throw ApiError(400, "invalid_wrapped_key", "A wrapped key is malformed.", Json{{"detail", error.what()}});
    }
    if (wrapped.keyEpoch != keyEpoch) throw conflict("key_epoch_mismatch", "A wrapped key is for another key epoch.");
    if (wrapped.senderId != group.ownerId) throw forbidden("sender_mismatch", "Wrapped keys must come from the owner.");
    // The signed text takes the group ID, so a key signed for another group fails.
    if (!crypto_.verify(ownerPublicKey, wrapped.signingText(group.groupId), wrapped.signature)) {
        throw badRequest("invalid_wrapped_key", "A wrapped key's signature does not verify.");
    }
    return wrapped.recipientId;
}

// Answers the current epoch with the caller's wrapped key, or null when the device has no
// encryption key or nothing was stored for it.
Json ServiceApi::readKeys(Context& ctx, const std::string& groupId) {
    const auto group = requireGroup(groupId);
    requireMember(group, ctx.caller.deviceId);
    Json wrapped = nullptr;
    const auto device = store_.device(ctx.caller.deviceId);
    if (device && device->encryptionPublicKey) {
        // The lookup includes the current encryption key, so keys wrapped for a replaced key are
        // not returned.
        if (const auto text = store_.wrappedKey(groupId, group.keyEpoch, ctx.caller.deviceId,
                                                *device->encryptionPublicKey)) {
            wrapped = parseJson(*text).value_or(Json(nullptr));
        }
    }
    return Json{{"keyEpoch", group.keyEpoch}, {"wrappedKey", std::move(wrapped)}};
}

// Loads the active members, then checks every item; the first failure throws, so a request stores
// all its keys or none. accepted points into wrappedKeys, which must outlive the result.
ServiceApi::KeyGrants ServiceApi::checkKeyGrants(const GroupRow& group, const std::string& ownerPublicKey,
                                                  const Json& wrappedKeys, std::int64_t keyEpoch) {
    KeyGrants grants;
    for (auto& view : store_.activeMembers(group.groupId)) grants.members.emplace(view.device.deviceId, std::move(view));
    for (const auto& item : wrappedKeys) {
        const auto recipient = checkWrappedKey(group, ownerPublicKey, item, keyEpoch);
        if (!grants.recipients.insert(recipient).second) {
            throw badRequest("duplicate_recipient", "A member is named twice.");
        }
        const auto member = grants.members.find(recipient);
        if (member == grants.members.end() || !member->second.device.encryptionPublicKey) throw notEnrolled();
        if (*member->second.device.encryptionPublicKey != item.at("recipientKey").get<std::string>()) {
            throw keyMismatch();
        }
        grants.accepted.emplace_back(recipient, &item);
    }
    return grants;
}

// Stores each key under recipient and recipient key and raises grantedKeyEpoch without lowering
// it: granted 5 with keyEpoch 4 stays 5.
void ServiceApi::storeKeyGrants(const std::string& groupId, const KeyGrants& grants, std::int64_t keyEpoch) {
    for (const auto& [recipient, item] : grants.accepted) {
        store_.putWrappedKey(groupId, keyEpoch, recipient, item->at("recipientKey").get<std::string>(), dumpJson(*item));
        auto membership = grants.members.at(recipient).membership;
        membership.grantedKeyEpoch = std::max(membership.grantedKeyEpoch, keyEpoch);
        store_.upsertMembership(membership);
    }
}

// Adds wrapped keys for the current epoch without rotating, in one transaction with the group row
// held. Quota is checked after validation and charged even for an empty list, which stores nothing
// and notifies no one.
Json ServiceApi::storeKeys(Context& ctx, const std::string& groupId) {
    StoreTransaction tx(store_);
    const auto group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    requireOwner(group, ctx.caller);
    const Json b = body(ctx);
    const auto keyEpoch = fields::integer(b, "keyEpoch", 1, kMaxSafeInteger);
    const auto& list = fields::array(b, "wrappedKeys", static_cast<std::size_t>(config_.limits.maxMembers));
    if (keyEpoch != group.keyEpoch) throw conflict("key_epoch_mismatch", "The group has moved to another key epoch.");

    const auto grants = checkKeyGrants(group, ctx.caller.publicKey, list, keyEpoch);
    requireQuota(ctx.caller);

    storeKeyGrants(groupId, grants, keyEpoch);
    chargeQuota(ctx.caller);
    tx.commit();

    // Notification waits for the commit so listeners never see keys that could still roll back.
    if (!grants.accepted.empty()) afterCommit([this, groupId] { hub_.groupChanged(groupId); });
    return Json{{"keyEpoch", keyEpoch}, {"stored", grants.accepted.size()}};
}

// A rotation ID already recorded with the same body hash returns its stored epoch before the epoch
// check, so a retry succeeds: expected 3 stores epoch 4, and the repeat answers 4 though the group
// is now at 4.
Json ServiceApi::rekey(Context& ctx, const std::string& groupId) {
    StoreTransaction tx(store_);
    auto group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    requireOwner(group, ctx.caller);
    const Json b = body(ctx);
    const auto& rotationId = fields::text(b, "rotationId", 128);
    if (!isIdToken(rotationId)) throw invalidBody("\"rotationId\" must be an identifier.");
    // One below the maximum so expected + 1 stays in range.
    const auto expected = fields::integer(b, "expectedKeyEpoch", 1, kMaxSafeInteger - 1);
    const auto& list = fields::array(b, "wrappedKeys", static_cast<std::size_t>(config_.limits.maxMembers));

    // The hash covers the whole re-serialised body, so one rotation ID with other wrapped keys
    // conflicts.
    const std::string requestHash = b64(sha256(asBytes(dumpJson(b))));
    if (const auto done = store_.rotation(groupId, rotationId)) {
        if (done->requestHash != requestHash) {
            throw conflict("rotation_conflict", "This rotation ID was already used for a different rotation.");
        }
        return Json{{"keyEpoch", done->toEpoch}, {"rotationId", rotationId}};
    }
    if (expected != group.keyEpoch) throw conflict("key_epoch_mismatch", "The group has moved to another key epoch.");
    const auto newEpoch = expected + 1;

    const auto grants = checkKeyGrants(group, ctx.caller.publicKey, list, newEpoch);
    // An eligible member left out fails the rotation; ineligible members may be omitted or
    // included.
    for (const auto& [id, view] : grants.members) {
        if (eligibleForKeys(group, view.device) && !grants.recipients.contains(id)) throw notEnrolled();
    }
    requireQuota(ctx.caller);

    // Epoch, cleared flag, grants, revoked older invites and the rotation record commit together.
    group.keyEpoch = newEpoch;
    group.rekeyRequired = false;
    storeKeyGrants(groupId, grants, newEpoch);
    store_.updateGroup(group);
    store_.revokeInvitesBelowEpoch(groupId, newEpoch);
    store_.recordRotation(groupId, rotationId, newEpoch, requestHash, ctx.now);
    chargeQuota(ctx.caller);
    tx.commit();

    afterCommit([this, groupId] { hub_.keysChanged(groupId); });
    return Json{{"keyEpoch", newEpoch}, {"rotationId", rotationId}};
}

// Refused while a rekey is pending or before the device enrols an encryption key; the ticket binds
// group, device, both keys, client build and current epoch, and expires ticketLifetimeSeconds
// later in milliseconds: 300 s gives now + 300000.
Json ServiceApi::participation(Context& ctx, const std::string& groupId) {
    const auto group = requireGroup(groupId);
    requireMember(group, ctx.caller.deviceId);
    if (group.rekeyRequired) {
        throw conflict("rekey_required", "The owner must rotate the group key before tickets are issued.");
    }
    const auto device = store_.device(ctx.caller.deviceId);
    if (!device || !device->encryptionPublicKey) {
        throw conflict("encryption_key_required", "Enrol the device's encryption key before asking for a ticket.");
    }
    const auto policy = PolicyIssuer::policyAt(config_.policy, ctx.now);
    TicketSubject subject;
    subject.groupId = groupId;
    subject.deviceId = ctx.caller.deviceId;
    subject.publicKey = ctx.caller.publicKey;
    subject.encryptionPublicKey = *device->encryptionPublicKey;
    subject.clientBuild = ctx.caller.clientBuild;
    subject.keyEpoch = group.keyEpoch;
    return issuer_.signTicket(subject, policy, ctx.now, ctx.now + config_.ticketLifetimeSeconds * 1000);
}

}  // namespace hushwren::server
