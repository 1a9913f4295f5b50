// JSON as the protocol writes and reads it: nlohmann::ordered_json keeps keys in insertion order
// and tells integers from numbers written with a fraction or an exponent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hushwren {

using Json = nlohmann::ordered_json;

// 2^53 - 1: the largest integer every JSON reader represents exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Compact JSON text: keys in insertion order, no added white space, non-ASCII text as raw UTF-8
// and the short escapes for quote, backslash and control characters. Text that is not valid
// UTF-8 raises FormatError.
std::string dumpJson(const Json& value);

// Parses JSON text; returns none when the text is not JSON (including invalid UTF-8).
std::optional<Json> parseJson(std::string_view text);

// A JSON integer: a number written without fraction or exponent. 1.0 and 5e0 are not integers.
bool isJsonInteger(const Json& value);

// The value when it is a JSON integer within [min, max], else none.
std::optional<std::int64_t> jsonInteger(const Json& value, std::int64_t min = 0,
                                        std::int64_t max = kMaxSafeInteger);

// The record readers' integer rule: any JSON number is taken and truncated toward zero; a missing
// key or null gives the default; any other type (or a number beyond 64 bits) raises FormatError.
std::int64_t readTruncatedInteger(const Json& object, std::string_view key, std::int64_t fallback);

// A required text field of a record; raises FormatError when absent or not a text.
std::string readRequiredText(const Json& object, std::string_view key);

// An optional text field of a record: none when absent or null; raises when of another type.
std::optional<std::string> readOptionalText(const Json& object, std::string_view key);

// The message of a record that cannot be read.
inline constexpr const char* kRecordFormatMessage = "数据格式无效";

}  // namespace hushwren
