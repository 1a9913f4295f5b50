/*
 * Checks payload JSON against the protocol rules and builds text payloads. validateMessagePayload
 * requires an integer createdAt, derives the kind, runs the read-receipt and reply checks whenever
 * their keys exist, then hands off to the text, voice or reaction checker. Every helper raises
 * FormatError through require at the first broken rule.
 */
#include "core/message_payload.h"

#include <unordered_set>

#include "core/errors.h"
#include "core/patterns.h"
#include "core/reactions.h"
#include "core/text.h"
#include "core/voice_attachment.h"

namespace hushwren {
namespace {

void require(bool ok, const char* message) {
    if (!ok) throw FormatError(message);
}

// Asks jsonInteger for an integer in the single-value range [expected, expected]; true only when
// it yields a value.
bool isIntegerEqualTo(const Json& value, std::int64_t expected) {
    const auto v = jsonInteger(value, expected, expected);
    return v.has_value();
}

bool hasKey(const Json& object, const char* key) { return object.contains(key); }

const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isString(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

void validateReadReceipt(const Json& payload, const std::optional<std::string>& kind) {
    constexpr const char* kMessage = "已读回执格式无效";
    // Six keys leave room only for type, createdAt, action, counter, readReceiptV1 and
    // targetMessageId, since the top level and the reaction checks require each of them.
    require(kind == "reaction" && payload.size() == 6, kMessage);
    require(isString(find(payload, "action"), "remove"), kMessage);
    const Json* counter = find(payload, "counter");
    require(counter != nullptr && isIntegerEqualTo(*counter, 1), kMessage);
    // at() cannot miss: the caller runs this only when the key exists.
    const Json& receipt = payload.at("readReceiptV1");
    require(receipt.is_object() && receipt.size() == 2, kMessage);
    const Json* v = find(receipt, "v");
    require(v != nullptr && isIntegerEqualTo(*v, 1), kMessage);
    const Json* ids = find(receipt, "messageIds");
    require(ids != nullptr && ids->is_array() && !ids->empty() && ids->size() <= kMaxReceiptIds, kMessage);
    std::unordered_set<std::string> seen;
    for (const Json& id : *ids) {
        require(id.is_string() && isIdToken(id.get_ref<const std::string&>()), kMessage);
        // insert's second member is false for a repeat, so the same message ID twice is refused.
        require(seen.insert(id.get<std::string>()).second, kMessage);
    }
}

void validateReply(const Json& payload, const std::optional<std::string>& kind) {
    constexpr const char* kMessage = "引用消息格式无效";
    require(kind == "text" || kind == "voice", kMessage);
    const Json& reply = payload.at("replyTo");
    require(reply.is_object() && reply.size() == 2 && hasKey(reply, "v") && hasKey(reply, "messageId"), kMessage);
    require(isIntegerEqualTo(reply.at("v"), 1), kMessage);
    const Json& id = reply.at("messageId");
    // Any version digit 1 to 8 is accepted, e.g. 123e4567-e89b-12d3-a456-426614174000 passes with
    // version 1 at index 14 and variant a at 19.
    require(id.is_string() && isUuidPattern(id.get_ref<const std::string&>(), "12345678"), kMessage);
}

void validateText(const Json& payload) {
    const Json* text = find(payload, "text");
    bool ok = text != nullptr && text->is_string();
    if (ok) {
        const auto& s = text->get_ref<const std::string&>();
        // The limit counts bytes of the string, not characters; whitespace-only text is refused.
        ok = s.size() <= kMaxTextBytes && !trimWhiteSpace(s).empty();
    }
    require(ok, "每条消息请限制在4000字节以内");
    // A sender name is optional on text but must pass the same rules when present.
    if (const Json* name = find(payload, "senderName")) require(isValidSenderName(*name), "消息临时ID无效");
}

void validateVoice(const Json& payload) {
    constexpr const char* kMessage = "语音消息格式无效";
    // A voice payload may not carry a text key at all, even null, and unlike text it requires a
    // sender name.
    require(!hasKey(payload, "text"), kMessage);
    const Json* voice = find(payload, "voice");
    require(voice != nullptr && voice->is_object(), kMessage);
    const Json* name = find(payload, "senderName");
    require(name != nullptr && isValidSenderName(*name), kMessage);
    // Called only for its checks; the parsed attachment is dropped and anything it raises
    // propagates.
    VoiceAttachment::fromJson(*voice);
}

void validateReaction(const Json& payload) {
    constexpr const char* kMessage = "表情事件无效";
    const Json* target = find(payload, "targetMessageId");
    require(target != nullptr && target->is_string() && isIdToken(target->get_ref<const std::string&>()), kMessage);
    const Json* counter = find(payload, "counter");
    require(counter != nullptr && jsonInteger(*counter, 1, kMaxSafeInteger).has_value(), kMessage);
    const Json* action = find(payload, "action");
    const bool set = isString(action, "set");
    require(set || isString(action, "remove"), kMessage);
    const Json* emoji = find(payload, "emoji");
    if (set) {
        require(emoji != nullptr && emoji->is_string() && isClassicReaction(emoji->get_ref<const std::string&>()),
                kMessage);
    } else {
        require(emoji == nullptr || emoji->is_null(), kMessage);
    }
    require(!hasKey(payload, "senderName"), kMessage);

    const Json* v2 = find(payload, "reactionV2");
    if (v2 == nullptr) return;
    constexpr const char* kV2Message = "扩展表情事件无效";
    // The extended form only accompanies remove actions; a set with reactionV2 is refused.
    require(!set, kV2Message);
    require(v2->is_object(), kV2Message);
    const Json* v = find(*v2, "v");
    require(v != nullptr && jsonInteger(*v, 1, kMaxSafeInteger).has_value(), kV2Message);
    // The serialized size cap applies to every version, including later ones accepted below
    // without further checks.
    require(dumpJson(*v2).size() <= 512, kV2Message);
    if (!isIntegerEqualTo(*v, 1)) return;  // a later extension: accepted as it stands
    require(v2->size() == 2, kV2Message);
    const Json* extended = find(*v2, "emoji");
    require(extended != nullptr && extended->is_string() && !extended->get_ref<const std::string&>().empty() &&
                extended->get_ref<const std::string&>().size() <= 128,
            kV2Message);
}

}  // namespace

bool isValidSenderName(const Json& value) {
    if (!value.is_string()) return false;
    const auto& name = value.get_ref<const std::string&>();
    if (name.size() > kMaxSenderNameBytes || trimWhiteSpace(name).empty()) return false;
    for (unsigned char c : name) {
        // Limits count bytes; bytes 0x80 and above pass, so multi-byte UTF-8 is allowed and only
        // C0 controls and DEL are refused.
        if (c <= 0x1F || c == 0x7F) return false;
    }
    return true;
}

void validateMessagePayload(const Json& payload) {
    if (!payload.is_object()) throw FormatError("消息正文无效");
    const Json* createdAt = find(payload, "createdAt");
    require(createdAt != nullptr && jsonInteger(*createdAt, 0, kMaxPayloadTime).has_value(), "消息时间无效");

    // The kind: "type" when present and not null, else "text". A type that is not a text is no
    // known kind.
    std::optional<std::string> kind = "text";
    // Examples: no type or null gives text; "voice" gives voice; a number gives no kind, which
    // fails the dispatch below unless the receipt or reply checks fail first.
    if (const Json* type = find(payload, "type"); type != nullptr && !type->is_null()) {
        kind = type->is_string() ? std::optional<std::string>(type->get<std::string>()) : std::nullopt;
    }

    // Receipt and reply rules run before dispatch, so their messages win over the kind's own.
    if (hasKey(payload, "readReceiptV1")) validateReadReceipt(payload, kind);
    if (hasKey(payload, "replyTo")) validateReply(payload, kind);
    if (kind == "text") {
        validateText(payload);
    } else if (kind == "voice") {
        validateVoice(payload);
    } else if (kind != "reaction") {
        throw FormatError("此版本不支持该消息类型，请升级客户端");
    } else {
        validateReaction(payload);
    }
}

void checkReadReceiptBinding(const Json& payload, std::string_view messageId) {
    if (!payload.contains("readReceiptV1")) return;
    const Json* target = find(payload, "targetMessageId");
    // The receipt's reaction must target the very envelope carrying it.
    if (!isString(target, messageId)) throw FormatError("已读回执绑定无效");
}

Json replyToObject(const std::string& messageId) {
    Json reply = Json::object();
    reply["v"] = 1;
    reply["messageId"] = messageId;
    return reply;
}

Json textPayload(const std::string& text, std::int64_t createdAt, const std::string& senderName,
                 const std::optional<std::string>& replyToMessageId) {
    // No type key is written, so the payload validates as the default text kind.
    Json payload = Json::object();
    payload["text"] = text;
    payload["createdAt"] = createdAt;
    payload["senderName"] = senderName;
    if (replyToMessageId) payload["replyTo"] = replyToObject(*replyToMessageId);
    return payload;
}

}  // namespace hushwren
