// Device enrolment (display name and X25519 encryption key) and the ICE configuration. A device
// exists from its first signed request; enrolment fills in what the member lists show. A changed
// encryption key voids the keys granted to the device, so the owner wraps them again.
#include "core/text.h"
#include "server/service/service_api.h"
#include "server/service/turn_credentials.h"

namespace hushwren::server {

Json ServiceApi::enrollDevice(Context& ctx) {
    const Json b = body(ctx);
    const auto& rawName = fields::text(b, "displayName", 1024);
    if (!isValidUtf8(rawName)) throw invalidBody("\"displayName\" must be valid UTF-8.");
    const std::string displayName = trimWhiteSpace(rawName);
    // The limit counts bytes, not characters, so 40 two-byte UTF-8 letters already fill it.
    if (displayName.empty() || displayName.size() > 80) {
        throw invalidBody("\"displayName\" must hold 1 to 80 bytes after trimming.");
    }
    // Bytes from 0x80 up pass, so multi-byte UTF-8 letters survive; only ASCII control bytes and
    // DEL are refused.
    for (const unsigned char c : displayName) {
        if (c < 0x20 || c == 0x7f) throw invalidBody("\"displayName\" must not contain control characters.");
    }
    auto device = store_.device(ctx.caller.deviceId);
    // An absent or null key keeps the stored one (none on a first enrolment), so updating only the
    // name never drops the key.
    std::optional<std::string> encryptionKey = device ? device->encryptionPublicKey : std::nullopt;
    if (const auto it = b.find("encryptionPublicKey"); it != b.end() && !it->is_null()) {
        encryptionKey = fields::canonicalB64(b, "encryptionPublicKey", 32);
    }

    StoreTransaction tx(store_);
    const bool keyChanged = store_.enrollDevice(ctx.caller.deviceId, displayName, encryptionKey);
    std::vector<std::string> groups;
    // Only a changed key resets grants and bumps membershipRevision in each active group. All of
    // it is inside the transaction, so a failed commit leaves the old grants in place.
    if (keyChanged) {
        store_.resetGrantsOf(ctx.caller.deviceId);
        groups = store_.activeGroupIdsOf(ctx.caller.deviceId);
        for (const auto& groupId : groups) {
            auto group = store_.groupForUpdate(groupId);
            group->membershipRevision += 1;
            store_.updateGroup(*group);
        }
    }
    tx.commit();
    // groups stays empty when the key did not change, so nothing is announced then.
    afterCommit([this, groups] {
        for (const auto& groupId : groups) hub_.membersChanged(groupId);
    });

    Json answer = Json::object();
    answer["deviceId"] = ctx.caller.deviceId;
    answer["displayName"] = displayName;
    answer["encryptionPublicKey"] = encryptionKey ? Json(*encryptionKey) : Json(nullptr);
    answer["clientBuild"] = ctx.caller.clientBuild;
    answer["protocolVersion"] = ctx.caller.protocolVersion;
    answer["privacyEpoch"] = ctx.caller.privacyEpoch;
    return answer;
}

Json ServiceApi::iceConfiguration(Context& ctx) {
    const auto& ice = config_.ice;
    // Seconds become milliseconds. With now = 1,000,000 and a lifetime of 3,600, expiresAt is
    // 4,600,000, and the TURN credential is given 4,600.
    const std::int64_t expiresAt = ctx.now + ice.credentialLifetimeSeconds * 1000;
    Json servers = Json::array();
    if (!ice.stunUrls.empty()) servers.push_back(Json{{"urls", ice.stunUrls}});
    if (!ice.turnUrls.empty()) {
        Json turn{{"urls", ice.turnUrls}};
        // Without a shared secret, the TURN URLs go out with no username or credential.
        if (!ice.turnSecret.empty()) {
            const auto credential = turnCredential(ice.turnSecret, ctx.caller.deviceId, expiresAt / 1000);
            turn["username"] = credential.username;
            turn["credential"] = credential.credential;
        }
        servers.push_back(std::move(turn));
    }
    Json answer = Json::object();
    answer["iceServers"] = std::move(servers);
    // This reports whether TURN URLs exist, even when no credential could be attached.
    answer["relayConfigured"] = !ice.turnUrls.empty();
    answer["expiresAt"] = expiresAt;
    return answer;
}

}  // namespace hushwren::server
