// How a reaction emoji travels in a payload. Classic reactions use {"action": "set", "emoji"};
// every other catalog emoji rides in "reactionV2" on a removal, so that clients knowing only the
// classic set read it as taking a reaction back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace hushwren {

struct ReactionEmoji {
    // The payload fields for an emoji, or for none (take the reaction back). An emoji outside the
    // catalog raises FormatError("不支持这个表情").
    static Json payloadFields(const std::optional<std::string>& emoji);
    // What a reaction payload shows, or none.
    static std::optional<std::string> displayEmoji(const Json& payload);
};

}  // namespace hushwren
