// The message log: posting an envelope (checked like the client checks it, signed by the caller,
// sealed under the group's current key epoch), reading pages after a cursor from the caller's
// history floor on, and acknowledgements. A post is idempotent on its message ID: the same
// envelope gets the same sequence number and storage time back; a different envelope under a used
// ID is refused.
#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/envelope.h"
#include "core/errors.h"
#include "core/patterns.h"
#include "server/service/service_api.h"

namespace hushwren::server {
namespace {

constexpr std::int64_t kPageLimit = 100;

// Reads "after" and "limit" from a query string; other parameters are ignored.
std::pair<std::int64_t, std::int64_t> pageQuery(const std::string& query) {
    std::int64_t after = 0;
    std::int64_t limit = kPageLimit;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        const auto amp = query.find('&', start);
        const auto part = std::string_view(query).substr(start, amp == std::string::npos ? std::string::npos
                                                                                           : amp - start);
        const auto eq = part.find('=');
        const auto key = part.substr(0, eq);
        if (key == "after" || key == "limit") {
            const auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            std::int64_t number = -1;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            const bool ok = ec == std::errc() && end == value.data() + value.size() && !value.empty() &&
                            value.size() <= 16 && value.front() != '-' && value.front() != '+';
            if (!ok) throw ApiError(400, "invalid_query", "\"after\" and \"limit\" must be decimal integers.");
            (key == "after" ? after : limit) = number;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    if (limit < 1 || limit > kPageLimit) throw ApiError(400, "invalid_query", "\"limit\" must be from 1 to 100.");
    return {after, limit};
}

Json entryJson(const LogEntry& entry) {
    Json j = parseJson(entry.envelope).value_or(Json::object());
    j["seq"] = entry.seq;
    j["storedAt"] = entry.storedAt;
    return j;
}

}  // namespace

Json ServiceApi::postMessage(Context& ctx, const std::string& groupId) {
    auto group = requireGroup(groupId);
    requireMember(group, ctx.caller.deviceId);
    const Json b = body(ctx);

    Envelope envelope;
    try {
        envelope = Envelope::fromJson(b);
    } catch (const FormatError& error) {
        throw ApiError(400, "invalid_envelope", "The envelope is malformed.", Json{{"detail", error.what()}});
    }
    if (envelope.groupId != groupId) throw badRequest("group_mismatch", "The envelope belongs to another group.");
    if (envelope.senderId != ctx.caller.deviceId) {
        throw forbidden("sender_mismatch", "The envelope's sender is not the signing device.");
    }
    if (!isIdToken(envelope.messageId)) throw badRequest("invalid_message_id", "The message ID is invalid.");
    if (!signatureHolds(&ctx.request.verified, unb64(ctx.caller.publicKey), envelope.signingText(),
                        unb64(envelope.signature))) {
        throw badRequest("invalid_envelope_signature", "The envelope signature does not verify.");
    }

    const std::string text = envelope.toJsonText();
    // From here on the group is held, so that posts through other instances of the service wait
    // their turn: sequence numbers stay gap-free and in order, and a message ID is stored once.
    StoreTransaction tx(store_);
    group = requireGroup(groupId, true);
    requireMember(group, ctx.caller.deviceId);
    if (const auto existing = store_.messageById(groupId, envelope.messageId)) {
        if (existing->envelope != text) {
            throw conflict("message_id_conflict", "Another message was already stored under this message ID.");
        }
        return Json{{"messageId", existing->messageId}, {"seq", existing->seq}, {"storedAt", existing->storedAt}};
    }
    if (group.rekeyRequired) {
        throw conflict("rekey_required", "The owner must rotate the group key before new messages are accepted.");
    }
    if (envelope.keyEpoch != group.keyEpoch) {
        throw conflict("key_epoch_mismatch", "The message is not sealed under the group's current key epoch.");
    }
    requireQuota(ctx.caller);

    LogEntry entry;
    entry.seq = group.lastSeq + 1;
    entry.messageId = envelope.messageId;
    entry.envelope = text;
    entry.storedAt = std::max(ctx.now, lastStoredAt_);
    lastStoredAt_ = entry.storedAt;

    store_.appendMessage(groupId, entry, envelope.senderId, envelope.keyEpoch);
    chargeQuota(ctx.caller);
    tx.commit();

    afterCommit([this, groupId] { hub_.messageAvailable(groupId); });
    return Json{{"messageId", entry.messageId}, {"seq", entry.seq}, {"storedAt", entry.storedAt}};
}

Json ServiceApi::readMessages(Context& ctx, const std::string& groupId) {
    const auto group = requireGroup(groupId);
    const auto membership = requireMember(group, ctx.caller.deviceId);
    const auto [after, limit] = pageQuery(ctx.query);

    auto entries = store_.page(groupId, after, membership.historySince, limit + 1);
    const bool hasMore = static_cast<std::int64_t>(entries.size()) > limit;
    if (hasMore) entries.resize(static_cast<std::size_t>(limit));

    Json messages = Json::array();
    for (const auto& entry : entries) messages.push_back(entryJson(entry));
    // Past the last visible entry the cursor may skip to the end of the log: whatever lies between
    // is below this device's floor and never shown to it.
    const std::int64_t nextCursor = hasMore ? entries.back().seq : std::max(after, group.lastSeq);

    Json answer = Json::object();
    answer["messages"] = std::move(messages);
    answer["nextCursor"] = nextCursor;
    answer["hasMore"] = hasMore;
    answer["historySince"] = membership.historySince;
    answer["joinedAt"] = membership.joinedAt;
    return answer;
}

Json ServiceApi::acknowledge(Context& ctx, const std::string& groupId) {
    StoreTransaction tx(store_);
    const auto group = requireGroup(groupId, true);
    auto membership = requireMember(group, ctx.caller.deviceId);
    const Json b = body(ctx);
    const auto seq = fields::integer(b, "seq", 0, kMaxSafeInteger);
    if (seq > group.lastSeq) throw ApiError(400, "invalid_cursor", "\"seq\" is beyond the end of the log.");
    if (seq > membership.ackedSeq) {
        membership.ackedSeq = seq;
        store_.upsertMembership(membership);
    }
    tx.commit();
    return Json{{"seq", membership.ackedSeq}};
}

}  // namespace hushwren::server
