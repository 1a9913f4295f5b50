/*
 * Chooses the sender label shown for a message: the expired label first, then the sender name,
 * then a legacy label derived from the device ID.
 */
#include "core/chat_message.h"

#include "core/temporary_id.h"

namespace hushwren {

std::string ChatMessage::temporarySenderId() const {
    if (ownAliasExpired) return kExpiredSenderLabel;
    if (senderName) return *senderName;
    return TemporaryId::legacy(envelope.senderId);
}

}  // namespace hushwren
