// Reaction events and what a message shows for them. Many events of one sender for one message
// fold into a single winner (highest counter, then greater message ID, then greater signature),
// so every device shows the same result whatever order the events arrived in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envelope.h"
#include "core/json.h"

namespace hushwren {

// 👍 ❤️ 😂 😮 😢 🙏, in rank order.
inline constexpr std::array<std::string_view, 6> classicReactions = {
    "\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622", "\U0001F64F"};

bool isClassicReaction(std::string_view emoji);

struct ReactionEvent {
    Envelope envelope;  // its sender is the reacting device
    std::string targetMessageId;
    std::int64_t counter = 1;
    std::optional<std::string> emoji;  // none: the sender shows no reaction

    // Built from a valid reaction payload that is not a read receipt.
    static ReactionEvent fromPayload(const Envelope& envelope, const Json& payload);

    [[nodiscard]] bool supersedes(const ReactionEvent& other) const;
};

struct ReactionSummary {
    std::string emoji;
    std::int64_t count = 0;
    bool mine = false;

    bool operator==(const ReactionSummary&) const = default;
};

// Sender device ID → winning event.
using ReactionsBySender = std::map<std::string, ReactionEvent>;
// Target message ID → its reactions by sender.
using FoldedReactions = std::map<std::string, ReactionsBySender>;

FoldedReactions foldReactions(const std::vector<ReactionEvent>& events);

// Counts catalog emoji only, ordered by rank: classic reactions first, then catalog order.
std::vector<ReactionSummary> summarizeReactions(const ReactionsBySender* bySender, std::string_view ownDeviceId);

// One decrypted read receipt: the message IDs its sender has read.
struct ReadReceiptEvent {
    Envelope envelope;
    std::vector<std::string> messageIds;

    static bool isPayload(const Json& payload) { return payload.is_object() && payload.contains("readReceiptV1"); }
    // Built from a valid read-receipt payload.
    static ReadReceiptEvent fromPayload(const Envelope& envelope, const Json& payload);
};

}  // namespace hushwren
