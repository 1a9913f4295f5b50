/*
 * Wraps nlohmann's ordered JSON for two reading styles. The protocol rules pass only true integers
 * within a range and report failure as none. The record readers accept any number, truncate it
 * toward zero and raise FormatError with the shared record message on a wrong type.
 */
#include "core/json.h"

#include <cmath>

#include "core/errors.h"

namespace hushwren {

std::string dumpJson(const Json& value) {
    try {
        // Indent -1 gives compact text, and the strict handler throws on invalid UTF-8; that error
        // is turned into FormatError.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw FormatError("文本编码无效");
    }
}

std::optional<Json> parseJson(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool isJsonInteger(const Json& value) { return value.is_number_integer(); }

std::optional<std::int64_t> jsonInteger(const Json& value, std::int64_t min, std::int64_t max) {
    // Unsigned values are compared before casting, so 2^64 - 1 is refused rather than becoming -1;
    // a negative max refuses every unsigned value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (max < 0 || v > static_cast<std::uint64_t>(max)) return std::nullopt;
        const auto s = static_cast<std::int64_t>(v);
        if (s < min) return std::nullopt;
        return s;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::int64_t readTruncatedInteger(const Json& object, std::string_view key, std::int64_t fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) throw FormatError(kRecordFormatMessage);
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        // For example, -3.7 truncates to -3; NaN fails both comparisons below and is refused.
        const double t = std::trunc(it->get<double>());
        // Doubles in [-2^63, 2^63) convert exactly; anything else does not fit a 64-bit integer.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
            throw FormatError(kRecordFormatMessage);
        }
        return static_cast<std::int64_t>(t);
    }
    throw FormatError(kRecordFormatMessage);
}

std::string readRequiredText(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw FormatError(kRecordFormatMessage);
    return it->get<std::string>();
}

std::optional<std::string> readOptionalText(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw FormatError(kRecordFormatMessage);
    return it->get<std::string>();
}

}  // namespace hushwren
