/*
 * Reads envelopes from parsed JSON or from raw text, writes them back as JSON, and builds the
 * associated data and signing text that sealing and opening use. Both readers hand a lookup
 * callable that yields Field values to readEnvelope, so every check runs in one place and in one
 * order. fromJsonText first tries FlatObject, a narrow in-place reader for the usual flat form,
 * and falls back to the general parser whenever it declines. The key epoch decides the version in
 * both directions: toJson writes it only when it is above zero, and readEnvelope accepts it only
 * for version 2.
 */
#include "core/envelope.h"

#include <array>
#include <limits>

#include "core/base64.h"
#include "core/errors.h"
#include "core/primitives.h"

namespace hushwren {
namespace {

// Works from the decoded size alone, without decoding. A text whose size cannot be computed gives
// false. With atLeast set, a larger size also passes; the ciphertext uses this because it must
// hold at least the tag. For example, a 12-byte nonce is 16 base64 characters.
bool decodesTo(const std::string& text, std::size_t size, bool atLeast = false) {
    const auto decoded = b64DecodedSize(text);
    if (!decoded) return false;
    return atLeast ? *decoded >= size : *decoded == size;
}

// One member of an envelope object as the reading rules see it.
struct Field {
    bool present = false;
    bool isString = false;
    std::string_view text;
    // Empty when the member is missing, is not an integer, or is an integer that jsonInteger
    // refuses.
    std::optional<std::int64_t> integer;  // an integer value that fits 64 signed bits
};

// A missing member leaves present false. A float, boolean, null, array or object is present but is
// neither text nor integer, so a later rule rejects it.
Field fieldOf(const Json& json, const char* key) {
    Field field;
    const auto it = json.find(key);
    if (it == json.end()) return field;
    field.present = true;
    if (it->is_string()) {
        field.isString = true;
        field.text = it->get_ref<const std::string&>();
    } else if (it->is_number_integer()) {
        field.integer = jsonInteger(*it, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    }
    return field;
}

// The reading rules, in order, over any lookup of the object's members.
template <typename Lookup>
Envelope readEnvelope(const Lookup& field) {
    const Field v = field("v");
    int version = 0;
    // The comparison is on the optional, so a missing or non-integer "v" matches neither 1 nor 2.
    // For example, v = 3 leaves version at 0 and raises the error.
    if (v.integer == 1) version = 1;
    if (v.integer == 2) version = 2;
    if (version == 0) throw FormatError("不支持的消息版本");

    Envelope e;
    const Field epoch = field("keyEpoch");
    if (version == 1) {
        // For version 1 only absence is accepted; even "keyEpoch": 0 fails. This matches toJson,
        // which leaves the member out for epoch 0.
        if (epoch.present) throw FormatError("消息密钥代次无效");
        e.keyEpoch = 0;
    } else {
        // The epoch must be at least 1 because epoch 0 is what version() treats as version 1; a
        // version 2 envelope with epoch 0 would come back as version 1.
        if (!epoch.integer || *epoch.integer < 1 || *epoch.integer > kMaxSafeInteger) {
            throw FormatError("消息密钥代次无效");
        }
        e.keyEpoch = *epoch.integer;
    }

    // Only the type is checked here, so an empty text passes.
    auto text = [&](const char* key) -> std::string {
        const Field f = field(key);
        if (!f.isString) throw FormatError("消息格式无效");
        return std::string(f.text);
    };
    e.groupId = text("groupId");
    e.messageId = text("messageId");
    e.senderId = text("senderId");
    e.nonce = text("nonce");
    e.ciphertext = text("ciphertext");
    e.signature = text("signature");

    // The cheap character cap on the ciphertext is tested before any size computation.
    if (e.ciphertext.size() > kMaxEnvelopeCiphertextChars || !decodesTo(e.nonce, kGcmNonceSize) ||
        !decodesTo(e.signature, kEd25519SignatureSize) || !decodesTo(e.ciphertext, kGcmTagSize, true)) {
        throw FormatError("消息长度无效");
    }
    return e;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Envelopes are written as one flat object of short ASCII strings and small non-negative
// integers. This reads that form in place, without the general parser's character-by-character
// lexer; any other text (an escape, a byte outside printable ASCII, another kind of value, a
// repeated name) gives none and goes through the general parser, so that both paths read every
// text alike.
class FlatObject {
public:
    static std::optional<FlatObject> parse(std::string_view text) {
        FlatObject object;
        std::size_t at = 0;
        auto skipSpace = [&] {
            while (at < text.size() && isJsonSpace(text[at])) ++at;
        };
        auto next = [&](char expected) {
            skipSpace();
            if (at >= text.size() || text[at] != expected) return false;
            ++at;
            return true;
        };
        // Because a backslash is rejected, the first quote after the opening one really ends the
        // string. The checks fold into one flag without early exit. A control byte, a non-ASCII
        // byte or a backslash makes the whole reader decline.
        auto plainString = [&]() -> std::optional<std::string_view> {
            if (!next('"')) return std::nullopt;
            const std::size_t start = at;
            const std::size_t end = text.find('"', start);
            if (end == std::string_view::npos) return std::nullopt;
            unsigned bad = 0;
            for (std::size_t i = start; i < end; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '\\');
            }
            if (bad) return std::nullopt;
            at = end + 1;
            return text.substr(start, end - start);
        };
        if (!next('{')) return std::nullopt;
        for (;;) {
            // An object with more than 16 members makes this reader decline and goes to the
            // general parser.
            if (object.count_ == kMaxMembers) return std::nullopt;
            const auto name = plainString();
            if (!name || !next(':')) return std::nullopt;
            // A repeated name makes this reader decline, so the general parser alone decides how
            // duplicates read.
            for (std::size_t i = 0; i < object.count_; ++i) {
                if (object.names_[i] == *name) return std::nullopt;
            }
            Field& field = object.fields_[object.count_];
            object.names_[object.count_++] = *name;
            field.present = true;
            skipSpace();
            if (at >= text.size()) return std::nullopt;
            if (text[at] == '"') {
                const auto value = plainString();
                if (!value) return std::nullopt;
                field.isString = true;
                field.text = *value;
            } else {
                // A non-negative integer without a leading zero, small enough for any reader.
                const std::size_t start = at;
                std::int64_t number = 0;
                // At most 15 digits are read, so the value stays below 10^15 and fits both int64
                // and a double exactly. A 16th digit leaves at on a digit, and the check below
                // then declines. A minus sign, true or null gives zero digits, which also
                // declines.
                while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 15) {
                    number = number * 10 + (text[at] - '0');
                    ++at;
                }
                const std::size_t digits = at - start;
                // A single "0" passes; "01" does not.
                if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
                if (at < text.size() && !isJsonSpace(text[at]) && text[at] != ',' && text[at] != '}') {
                    return std::nullopt;
                }
                field.integer = number;
            }
            if (next(',')) continue;
            if (!next('}')) return std::nullopt;
            skipSpace();
            // Any text after the closing brace makes this reader decline.
            if (at != text.size()) return std::nullopt;
            return object;
        }
    }

    // A name that is not found gives a default Field with present false, the same result fieldOf
    // gives.
    Field operator()(std::string_view key) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (names_[i] == key) return fields_[i];
        }
        return {};
    }

private:
    static constexpr std::size_t kMaxMembers = 16;
    std::array<std::string_view, kMaxMembers> names_{};
    std::array<Field, kMaxMembers> fields_{};
    std::size_t count_ = 0;
};

}  // namespace

Envelope Envelope::fromJson(const Json& json) {
    if (!json.is_object()) throw FormatError("消息格式无效");
    return readEnvelope([&](const char* key) { return fieldOf(json, key); });
}

Envelope Envelope::fromJsonText(std::string_view text) {
    // A nullopt here only means the text is not in the narrow form; the general parser then reads
    // the text and raises any error.
    if (const auto flat = FlatObject::parse(text)) return readEnvelope(*flat);
    const auto json = parseJson(text);
    if (!json || !json->is_object()) throw FormatError("消息格式无效");
    return fromJson(*json);
}

Json Envelope::toJson() const {
    Json j = Json::object();
    j["v"] = version();
    // Leaving the member out for epoch 0 makes a version 1 envelope read back exactly as it was.
    if (keyEpoch > 0) j["keyEpoch"] = keyEpoch;
    j["groupId"] = groupId;
    j["messageId"] = messageId;
    j["senderId"] = senderId;
    j["nonce"] = nonce;
    j["ciphertext"] = ciphertext;
    j["signature"] = signature;
    return j;
}

Envelope Envelope::withSignature(std::string newSignature) const {
    Envelope e = *this;
    e.signature = std::move(newSignature);
    return e;
}

std::string Envelope::aad() const {
    // The fields are joined by newlines after a version label, and the epoch is written in
    // decimal. For example, group g, epoch 3, message m and sender s give
    // "vellamor-message-v2\ng\n3\nm\ns".
    if (keyEpoch == 0) return "vellamor-message-v1\n" + groupId + "\n" + messageId + "\n" + senderId;
    return "vellamor-message-v2\n" + groupId + "\n" + std::to_string(keyEpoch) + "\n" + messageId + "\n" + senderId;
}

// The signed text covers the nonce and the ciphertext as their base64 strings. The label and the
// epoch line differ between versions, so the same fields give different text in each version.
std::string Envelope::signingText() const {
    if (keyEpoch == 0) {
        return "vellamor-envelope-v1\n" + groupId + "\n" + messageId + "\n" + senderId + "\n" + nonce + "\n" +
               ciphertext;
    }
    return "vellamor-envelope-v2\n" + groupId + "\n" + std::to_string(keyEpoch) + "\n" + messageId + "\n" +
           senderId + "\n" + nonce + "\n" + ciphertext;
}

}  // namespace hushwren
