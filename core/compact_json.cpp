/*
 * A single-pass recursive reader that turns the program's own compact JSON into a Json value, and
 * gives up instead of reporting errors. Each read method advances at_ past what it accepts and
 * returns false on anything outside its narrow grammar: escapes, control characters, white space,
 * fractions, exponents, long integers, repeated names or deep nesting. parseJsonQuickly then falls
 * back to the general parser, so a refusal costs only speed. A value counts only when the whole
 * text is one object with nothing after it.
 */
#include "core/compact_json.h"

#include <cstdint>

namespace hushwren {
namespace {

class CompactReader {
public:
    explicit CompactReader(std::string_view text) : text_(text) {}

    std::optional<Json> object() {
        Json value;
        // at_ must reach the end of the text: anything after the object, even white space, makes
        // the result none.
        if (!readObject(value, 0) || at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // The top object is read at depth 0 and each nested object or array adds one, so containers
    // may nest nine deep, counting the outermost.
    static constexpr int kMaxDepth = 8;
    // Eighteen digits reach at most 999999999999999999, which is below 2^63, so the sum in
    // readNumber cannot overflow and negating it cannot wrap.
    static constexpr std::size_t kMaxDigits = 18;  // always within 64 bits

    [[nodiscard]] bool more() const { return at_ < text_.size(); }
    [[nodiscard]] char peek() const { return text_[at_]; }
    bool take(char c) {
        if (!more() || peek() != c) return false;
        ++at_;
        return true;
    }

    // Well-formed UTF-8 only (the sequences the general parser accepts).
    bool readMultiByte() {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[at_ + i]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // A second byte below A0 after E0 would be an overlong form, and one above 9F after ED
            // would be a UTF-16 surrogate.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // A second byte below 90 after F0 is overlong, and one above 8F after F4 lies past
            // U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The length check comes before any continuation byte is read, so a sequence cut off at
        // the end of the text fails instead of reading past it.
        if (text_.size() - at_ < length) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        }
        at_ += length;
        return true;
    }

    bool readString(std::string& out) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        while (more()) {
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                // With no escapes allowed, the string is exactly the raw bytes between the quotes.
                out.assign(text_.substr(start, at_ - start));
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;  // escapes and control characters: the general parser
            if (c < 0x80) {
                ++at_;
            } else if (!readMultiByte()) {
                return false;
            }
        }
        return false;
    }

    bool readNumber(Json& out) {
        // Accepts an optional minus sign, then 1 to 18 digits with no leading zero: "0" passes,
        // while "007" and a lone "-" fail.
        const bool negative = take('-');
        const std::size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        const std::size_t digits = at_ - start;
        if (digits == 0 || digits > kMaxDigits) return false;
        if (digits > 1 && text_[start] == '0') return false;
        // A fraction or exponent sends the whole text to the general parser instead of being read
        // as an integer followed by leftovers.
        if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
        std::uint64_t value = 0;
        for (std::size_t i = start; i < at_; ++i) value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        if (negative) {
            out = -static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }

    bool readWord(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool readValue(Json& out, int depth) {
        if (!more()) return false;
        switch (peek()) {
            case '{':
                return readObject(out, depth + 1);
            case '[':
                return readArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!readString(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                // The value is set before the word is checked; if the check fails the whole read
                // is abandoned, so this early assignment never reaches the caller.
                out = true;
                return readWord("true");
            case 'f':
                out = false;
                return readWord("false");
            case 'n':
                out = nullptr;
                return readWord("null");
            default:
                // Any other character is tried as a number, which also rejects stray characters
                // because a number needs at least one digit.
                return readNumber(out);
        }
    }

    bool readObject(Json& out, int depth) {
        if (depth > kMaxDepth || !take('{')) return false;
        out = Json::object();
        if (take('}')) return true;
        do {
            std::string name;
            // After a comma another quoted name must follow, so a trailing comma such as {"a":1,}
            // fails here.
            if (!readString(name) || !take(':')) return false;
            if (out.contains(name)) return false;  // a repeated name: the general parser
            Json value;
            if (!readValue(value, depth)) return false;
            out[name] = std::move(value);
        } while (take(','));
        return take('}');
    }

    bool readArray(Json& out, int depth) {
        if (depth > kMaxDepth || !take('[')) return false;
        out = Json::array();
        if (take(']')) return true;
        do {
            Json value;
            if (!readValue(value, depth)) return false;
            out.push_back(std::move(value));
        } while (take(','));
        return take(']');
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<Json> readCompactObject(std::string_view text) { return CompactReader(text).object(); }

std::optional<Json> parseJsonQuickly(std::string_view text) {
    // None from the quick reader means "not compact" rather than "invalid", so the general parser
    // makes the final decision.
    if (auto value = readCompactObject(text)) return value;
    return parseJson(text);
}

}  // namespace hushwren
