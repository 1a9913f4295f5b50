// base64url without padding: the form of every binary value of the protocol.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace hushwren {

// Encodes with the URL-safe alphabet of RFC 4648 and no "=" padding.
std::string b64(ByteView bytes);

// Restores the padding and decodes base64url. Text that is not valid base64url (a character
// outside the URL-safe alphabet, misplaced or excess "=", a length of 1 modulo 4) raises
// FormatError("数据编码无效").
Bytes unb64(std::string_view text);

// Like unb64 but returns none instead of raising.
std::optional<Bytes> tryUnb64(std::string_view text);

// The number of bytes tryUnb64 would return, without decoding; none where it would return none.
std::optional<std::size_t> b64DecodedSize(std::string_view text);

// Canonical base64url: decodes, and re-encoding the bytes gives the same text (so no padding and
// no non-zero unused bits). Returns none for any other text.
std::optional<Bytes> unb64Canonical(std::string_view text);
bool isCanonicalB64(std::string_view text);

}  // namespace hushwren
