// Text helpers shared by the protocol rules: Unicode White_Space trimming, UTF-8 validation and
// decoding, and UTF-16 code-unit counts where a rule counts characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hushwren {

// True for the characters with the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t c);

// Decodes UTF-8; none when the text is not well-formed UTF-8 (overlongs, surrogates, > U+10FFFF).
std::optional<std::u32string> decodeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

// Removes leading and trailing White_Space characters. The text must be valid UTF-8.
std::string trimWhiteSpace(std::string_view text);

// Removes every White_Space character (used to clean pasted codes).
std::string removeWhiteSpace(std::string_view text);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16Length(std::string_view text);

// ASCII upper case; other bytes unchanged.
std::string asciiUpper(std::string_view text);

}  // namespace hushwren

namespace hushwren {

// Orders two UTF-8 texts as their UTF-16 code-unit sequences would order (negative, zero,
// positive), which is how texts compare across the protocol.
int compareUtf16(std::string_view a, std::string_view b);

// The first n characters (code points) of a UTF-8 text, all of it when shorter.
std::string firstCharacters(std::string_view text, std::size_t n);

}  // namespace hushwren
