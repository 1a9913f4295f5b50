// One decrypted, displayable message of the open group (text or voice). Reactions and read
// receipts never become a ChatMessage; they are folded into the message they target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/envelope.h"
#include "core/reactions.h"
#include "core/voice_attachment.h"

namespace hushwren {

struct ChatMessage {
    Envelope envelope;
    std::string text;  // empty for a voice message
    std::int64_t createdAt = 0;
    std::string state;  // the stored row's state, "locked" shown as "stored"
    std::optional<std::string> senderName;
    std::vector<ReactionSummary> reactions;
    std::optional<VoiceAttachment> voice;
    bool ownAliasExpired = false;
    std::optional<std::string> replyToMessageId;
    bool readByOthers = false;

    // "已过期 ID" for the device's own message sent under an earlier temporary ID; else the
    // sender name; else the legacy label derived from the sender's device ID.
    [[nodiscard]] std::string temporarySenderId() const;
};

inline constexpr const char* kExpiredSenderLabel = "已过期 ID";

}  // namespace hushwren
