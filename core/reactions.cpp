/*
 * Folds reaction events into one winner for each target message and sender, then summarises a
 * message's winners as counted emoji. supersedes gives an order on events, foldReactions keeps the
 * greatest event for each sender, and summarizeReactions reads the folded map to rank and count
 * emoji and to mark the viewing device's own choice.
 */
#include "core/reactions.h"

#include <algorithm>

#include "core/emoji_catalog.h"
#include "core/reaction_emoji.h"
#include "core/text.h"

namespace hushwren {

bool isClassicReaction(std::string_view emoji) {
    return std::find(classicReactions.begin(), classicReactions.end(), emoji) != classicReactions.end();
}

ReactionEvent ReactionEvent::fromPayload(const Envelope& envelope, const Json& payload) {
    ReactionEvent e;
    e.envelope = envelope;
    // Fields are read with at() and get() without checks of their own, so the payload must already
    // be validated.
    e.targetMessageId = payload.at("targetMessageId").get<std::string>();
    e.counter = payload.at("counter").get<std::int64_t>();
    e.emoji = ReactionEmoji::displayEmoji(payload);
    return e;
}

bool ReactionEvent::supersedes(const ReactionEvent& other) const {
    // A higher counter wins outright; equal counters fall to the message ID and then the
    // signature, both compared as UTF-16 strings.
    if (counter != other.counter) return counter > other.counter;
    const int byId = compareUtf16(envelope.messageId, other.envelope.messageId);
    if (byId != 0) return byId > 0;
    return compareUtf16(envelope.signature, other.envelope.signature) > 0;
}

FoldedReactions foldReactions(const std::vector<ReactionEvent>& events) {
    FoldedReactions folded;
    for (const auto& event : events) {
        auto& bySender = folded[event.targetMessageId];
        auto it = bySender.find(event.envelope.senderId);
        if (it == bySender.end()) {
            bySender.emplace(event.envelope.senderId, event);
        } else if (event.supersedes(it->second)) {
            it->second = event;
        }
    }
    return folded;
}

std::vector<ReactionSummary> summarizeReactions(const ReactionsBySender* bySender, std::string_view ownDeviceId) {
    if (bySender == nullptr) return {};
    struct Counted {
        std::string emoji;
        std::int64_t rank;
        std::int64_t count;
    };
    std::vector<Counted> counted;
    for (const auto& [sender, event] : *bySender) {
        // Senders that show no reaction, and emoji missing from the catalog, are not counted.
        if (!event.emoji) continue;
        const int position = EmojiCatalog::indexOf(*event.emoji);
        if (position < 0) continue;
        const std::string& emoji = *event.emoji;
        auto it = std::find_if(counted.begin(), counted.end(), [&emoji](const Counted& c) { return c.emoji == emoji; });
        if (it != counted.end()) {
            ++it->count;
            continue;
        }
        const auto classic = std::find(classicReactions.begin(), classicReactions.end(), *event.emoji);
        // Classic emoji rank 0 to 5 by their position; any other emoji ranks 6 plus its catalog
        // index, so one at index 40 ranks 46.
        const std::int64_t rank =
            classic != classicReactions.end() ? classic - classicReactions.begin() : 6 + std::int64_t{position};
        counted.push_back({*event.emoji, rank, 1});
    }
    std::sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) { return a.rank < b.rank; });
    const auto own = bySender->find(std::string(ownDeviceId));
    std::vector<ReactionSummary> out;
    out.reserve(counted.size());
    for (auto& c : counted) {
        // mine is set only on the emoji that the viewing device's own winning event shows.
        const bool mine = own != bySender->end() && own->second.emoji && *own->second.emoji == c.emoji;
        out.push_back({std::move(c.emoji), c.count, mine});
    }
    return out;
}

ReadReceiptEvent ReadReceiptEvent::fromPayload(const Envelope& envelope, const Json& payload) {
    ReadReceiptEvent e;
    e.envelope = envelope;
    for (const auto& id : payload.at("readReceiptV1").at("messageIds")) e.messageIds.push_back(id.get<std::string>());
    return e;
}

}  // namespace hushwren
