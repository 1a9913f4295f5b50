/*
 * Reads and writes the JSON description of a voice attachment. fromJson checks each field in a
 * fixed order through three throwing helpers that all raise the same message, and copies the
 * values. toJson writes the same keys back, with "v" fixed at 1 and the format constant.
 */
#include "core/voice_attachment.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/patterns.h"

namespace hushwren {
namespace {

constexpr const char* kInvalid = "语音附件描述无效";

// A missing key raises the common message instead of returning a null or default value.
const Json& field(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end()) throw FormatError(kInvalid);
    return *it;
}

std::string binaryText(const Json& json, const char* key, std::size_t size) {
    const Json& value = field(json, key);
    if (!value.is_string()) throw FormatError(kInvalid);
    auto text = value.get<std::string>();
    // Binary fields are stored as their original text; decoding only confirms the byte length, for
    // example 32 bytes for the key and 12 for the nonce.
    const auto bytes = tryUnb64(text);
    if (!bytes || bytes->size() != size) throw FormatError(kInvalid);
    return text;
}

// jsonInteger gives none for a non-integer or an out-of-range value, and this helper turns that
// into the common error.
std::int64_t integer(const Json& json, const char* key, std::int64_t min, std::int64_t max) {
    const auto value = jsonInteger(field(json, key), min, max);
    if (!value) throw FormatError(kInvalid);
    return *value;
}

}  // namespace

VoiceAttachment VoiceAttachment::fromJson(const Json& json) {
    if (!json.is_object()) throw FormatError(kInvalid);
    // The value is discarded; the call only enforces that "v" is exactly 1.
    integer(json, "v", 1, 1);
    const Json& format = field(json, "format");
    if (!format.is_string() || format.get<std::string>() != kFormat) throw FormatError(kInvalid);
    const Json& mediaId = field(json, "mediaId");
    if (!mediaId.is_string() || !isUuidV4(mediaId.get<std::string>())) throw FormatError(kInvalid);
    VoiceAttachment a;
    a.mediaId = mediaId.get<std::string>();
    a.key = binaryText(json, "key", 32);
    a.nonce = binaryText(json, "nonce", 12);
    a.sha256 = binaryText(json, "sha256", 32);
    a.byteLength = integer(json, "byteLength", kMinByteLength, kMaxByteLength);
    a.durationMs = integer(json, "durationMs", 1, kMaxDurationMs);
    return a;
}

// Binary fields are written back as the text that was read, so a parsed description round-trips
// without re-encoding.
Json VoiceAttachment::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["format"] = kFormat;
    j["mediaId"] = mediaId;
    j["key"] = key;
    j["nonce"] = nonce;
    j["sha256"] = sha256;
    j["byteLength"] = byteLength;
    j["durationMs"] = durationMs;
    return j;
}

}  // namespace hushwren
