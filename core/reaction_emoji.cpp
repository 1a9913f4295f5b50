/*
 * Turns a chosen reaction into payload fields and turns a received payload back into the emoji to
 * show. payloadFields checks the emoji against EmojiCatalog and picks either the classic form or
 * the reactionV2 form, and displayEmoji reads either form back.
 */
#include "core/reaction_emoji.h"

#include "core/emoji_catalog.h"
#include "core/errors.h"
#include "core/reactions.h"

namespace hushwren {

Json ReactionEmoji::payloadFields(const std::optional<std::string>& emoji) {
    Json fields = Json::object();
    if (!emoji) {
        fields["action"] = "remove";
        return fields;
    }
    if (!EmojiCatalog::contains(*emoji)) throw FormatError("不支持这个表情");
    if (isClassicReaction(*emoji)) {
        fields["action"] = "set";
        fields["emoji"] = *emoji;
        return fields;
    }
    // The outer action stays "remove", so the emoji is carried only in the nested versioned
    // object.
    fields["action"] = "remove";
    Json v2 = Json::object();
    v2["v"] = 1;
    v2["emoji"] = *emoji;
    fields["reactionV2"] = std::move(v2);
    return fields;
}

std::optional<std::string> ReactionEmoji::displayEmoji(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto v2 = payload.find("reactionV2");
    if (v2 != payload.end()) {
        // Once reactionV2 is present it decides alone: a malformed or unknown entry yields none
        // instead of falling back to the classic fields.
        if (!v2->is_object()) return std::nullopt;
        const auto v = v2->find("v");
        const auto emoji = v2->find("emoji");
        if (v == v2->end() || !v->is_number_integer() || *v != 1) return std::nullopt;
        if (emoji == v2->end() || !emoji->is_string()) return std::nullopt;
        auto text = emoji->get<std::string>();
        if (!EmojiCatalog::contains(text)) return std::nullopt;
        return text;
    }
    const auto action = payload.find("action");
    if (action != payload.end() && action->is_string() && *action == "set") {
        const auto emoji = payload.find("emoji");
        // The classic form is shown without a catalog check.
        if (emoji != payload.end() && emoji->is_string()) return emoji->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace hushwren
