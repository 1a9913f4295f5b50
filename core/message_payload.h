// Message payloads: the JSON objects sealed inside envelopes. validateMessagePayload applies the
// rules in their fixed order and raises FormatError with the first broken rule's message, so that
// a payload the receivers would refuse is never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace hushwren {

inline constexpr std::int64_t kMaxPayloadTime = 8640000000000000;
inline constexpr std::size_t kMaxTextBytes = 4000;
inline constexpr std::size_t kMaxSenderNameBytes = 80;
inline constexpr std::size_t kMaxReceiptIds = 64;

void validateMessagePayload(const Json& payload);

// A payload holding "readReceiptV1" must target its own envelope's message ID.
void checkReadReceiptBinding(const Json& payload, std::string_view messageId);

// Not empty after trimming, at most 80 UTF-8 bytes, no C0 control character and no DEL.
bool isValidSenderName(const Json& value);

// Payload builders, keys in the order senders write them.
Json textPayload(const std::string& text, std::int64_t createdAt, const std::string& senderName,
                 const std::optional<std::string>& replyToMessageId);
Json replyToObject(const std::string& messageId);

}  // namespace hushwren
