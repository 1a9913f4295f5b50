/*
 * Reads, checks and writes one wrapped group key record, and builds the texts that bind and sign
 * it. fromJson first checks the object's shape: exactly the nine keys, "v" equal to 1 and an epoch
 * in range. It then copies the seven text fields and passes the record to checkFormat, which
 * requires each field to be canonical b64 of a fixed decoded size. Every failure throws one
 * FormatError with the same message. context joins the group ID and the binding fields, and
 * signingText wraps that text with the nonce and ciphertext.
 */
#include "core/wrapped_group_key.h"

#include <array>
#include <utility>

#include "core/base64.h"
#include "core/errors.h"

namespace hushwren {
namespace {

constexpr const char* kInvalid = "群密钥封装格式无效";

// The size comparison plus the contains loop refuse both extra and missing keys: ten keys fail on
// size even when all nine are present.
constexpr std::array<const char*, 9> kKeys = {"v",           "keyEpoch", "senderId", "recipientId", "recipientKey",
                                              "ephemeralKey", "nonce",    "ciphertext", "signature"};

// False both when the text is not canonical b64 and when it decodes to any length other than size.
bool isCanonicalOfSize(const std::string& text, std::size_t size) {
    const auto bytes = unb64Canonical(text);
    return bytes && bytes->size() == size;
}

// Any non-string value, such as a number, null or object, throws the shared format error; the
// returned reference points into json and is copied by the caller.
const std::string& textField(const Json& json, const char* key) {
    const auto& value = json[key];
    if (!value.is_string()) throw FormatError(kInvalid);
    return value.get_ref<const std::string&>();
}

}  // namespace

WrappedGroupKey WrappedGroupKey::fromJson(const Json& json) {
    if (!json.is_object() || json.size() != kKeys.size()) throw FormatError(kInvalid);
    for (const char* key : kKeys) {
        if (!json.contains(key)) throw FormatError(kInvalid);
    }
    const auto& v = json["v"];
    // The integer test comes before the comparison, so a value that compares equal to 1 is still
    // refused unless isJsonInteger accepts it.
    if (!isJsonInteger(v) || v != 1) throw FormatError(kInvalid);
    // jsonInteger gives none outside 1..kMaxSafeInteger, so epoch 0 or a negative epoch is refused
    // here.
    const auto epoch = jsonInteger(json["keyEpoch"], 1, kMaxSafeInteger);
    if (!epoch) throw FormatError(kInvalid);

    WrappedGroupKey w;
    w.keyEpoch = *epoch;
    w.senderId = textField(json, "senderId");
    w.recipientId = textField(json, "recipientId");
    w.recipientKey = textField(json, "recipientKey");
    w.ephemeralKey = textField(json, "ephemeralKey");
    w.nonce = textField(json, "nonce");
    w.ciphertext = textField(json, "ciphertext");
    w.signature = textField(json, "signature");
    // checkFormat repeats the epoch range check and adds the b64 size checks; it also works on
    // records built in code rather than read.
    w.checkFormat();
    return w;
}

void WrappedGroupKey::checkFormat() const {
    // Decoded sizes: 32 bytes for the two device IDs and the two X25519 keys, 12 for the nonce, 48
    // for the ciphertext with its tag, and 64 for the signature.
    const std::array<std::pair<const std::string*, std::size_t>, 7> fields = {{{&senderId, 32},
                                                                               {&recipientId, 32},
                                                                               {&recipientKey, 32},
                                                                               {&ephemeralKey, 32},
                                                                               {&nonce, 12},
                                                                               {&ciphertext, 48},
                                                                               {&signature, 64}}};
    if (keyEpoch < 1 || keyEpoch > kMaxSafeInteger) throw FormatError(kInvalid);
    for (const auto& [text, size] : fields) {
        if (!isCanonicalOfSize(*text, size)) throw FormatError(kInvalid);
    }
}

Json WrappedGroupKey::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["keyEpoch"] = keyEpoch;
    j["senderId"] = senderId;
    j["recipientId"] = recipientId;
    j["recipientKey"] = recipientKey;
    j["ephemeralKey"] = ephemeralKey;
    j["nonce"] = nonce;
    j["ciphertext"] = ciphertext;
    j["signature"] = signature;
    return j;
}

// Fields go in as their b64 text, not decoded bytes, and keyEpoch in decimal; for example, epoch 3
// contributes the line "3".
std::string WrappedGroupKey::context(const std::string& groupId) const {
    return "cedar-harbor-group-key-v1\n" + groupId + "\n" + std::to_string(keyEpoch) + "\n" + senderId + "\n" +
           recipientId + "\n" + recipientKey + "\n" + ephemeralKey;
}

// Because the signed text contains context, a change to the group, epoch, either device, either
// key, the nonce or the ciphertext changes what the signature must cover.
std::string WrappedGroupKey::signingText(const std::string& groupId) const {
    return "cedar-harbor-group-key-wrap-v1\n" + context(groupId) + "\n" + nonce + "\n" + ciphertext;
}

}  // namespace hushwren
