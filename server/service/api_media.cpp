// Encrypted voice media of a group: uploads are checked against their declared SHA-256 and size
// and counted against the group's storage cap; an upload of the same media ID with the same hash is
// accepted again, any other reuse of the ID is refused. Media older than the retention period is
// deleted by the periodic upkeep.
#include "core/base64.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "core/voice_attachment.h"
#include "server/service/service_api.h"

namespace hushwren::server {
namespace {

// The unpadded base64url length of 1 MiB.
constexpr std::size_t kMaxCiphertextChars = 1398102;

ApiError mediaNotFound() { return ApiError(404, "media_not_found", "No such voice media."); }

}  // namespace

Json ServiceApi::putMedia(Context& ctx, const std::string& groupId, const std::string& mediaId) {
    auto group = requireGroup(groupId);
    requireMember(group, ctx.caller.deviceId);
    if (!isUuidV4(mediaId)) throw badRequest("invalid_media_id", "The media ID must be a version-4 UUID.");
    const Json b = body(ctx);
    fields::integer(b, "v", 1, 1);
    const auto& sha = fields::canonicalB64(b, "sha256", 32);
    const auto& text = fields::text(b, "ciphertext", kMaxCiphertextChars);
    auto ciphertext = unb64Canonical(text);
    if (!ciphertext || static_cast<std::int64_t>(ciphertext->size()) < VoiceAttachment::kMinByteLength ||
        static_cast<std::int64_t>(ciphertext->size()) > VoiceAttachment::kMaxByteLength) {
        throw invalidBody("\"ciphertext\" must be base64url without padding of 17 to 1048576 bytes.");
    }
    if (b64(sha256(*ciphertext)) != sha) {
        throw badRequest("media_hash_mismatch", "The media does not match its SHA-256.");
    }
    const auto size = static_cast<std::int64_t>(ciphertext->size());
    const Json answer{{"v", 1}, {"mediaId", mediaId}, {"size", size}, {"sha256", sha}};

    // The group is held from here on: its storage cap and the media ID hold across instances.
    StoreTransaction tx(store_);
    group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);

    if (const auto existing = store_.media(groupId, mediaId)) {
        if (existing->sha256 == sha) return answer;
        throw conflict("media_conflict", "Other media was already stored under this media ID.");
    }
    if (config_.quotas.mediaBytesPerGroup > 0 && group.mediaBytes + size > config_.quotas.mediaBytesPerGroup) {
        throw ApiError(507, "media_storage_full", "This group's voice storage is full.");
    }
    requireQuota(ctx.caller, size);

    store_.insertMedia(groupId, MediaRow{mediaId, sha, size, std::move(*ciphertext)}, ctx.caller.deviceId, ctx.now);
    chargeQuota(ctx.caller, size);
    tx.commit();
    return answer;
}

Json ServiceApi::getMedia(Context& ctx, const std::string& groupId, const std::string& mediaId) {
    const auto group = requireGroup(groupId);
    requireMember(group, ctx.caller.deviceId);
    if (!isUuidV4(mediaId)) throw mediaNotFound();
    const auto media = store_.media(groupId, mediaId);
    if (!media) throw mediaNotFound();
    Json answer = Json::object();
    answer["v"] = 1;
    answer["mediaId"] = media->mediaId;
    answer["sha256"] = media->sha256;
    answer["size"] = media->size;
    answer["ciphertext"] = b64(media->ciphertext);
    return answer;
}

}  // namespace hushwren::server
