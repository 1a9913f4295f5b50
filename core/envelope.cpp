#include "core/envelope.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/primitives.h"

namespace hushwren {
namespace {

bool decodesTo(const std::string& text, std::size_t size, bool atLeast = false) {
    const auto bytes = tryUnb64(text);
    if (!bytes) return false;
    return atLeast ? bytes->size() >= size : bytes->size() == size;
}

}  // namespace

Envelope Envelope::fromJson(const Json& json) {
    if (!json.is_object()) throw FormatError("消息格式无效");
    const auto v = json.find("v");
    int version = 0;
    if (v != json.end() && v->is_number_integer()) {
        if (*v == 1) version = 1;
        if (*v == 2) version = 2;
    }
    if (version == 0) throw FormatError("不支持的消息版本");

    Envelope e;
    const auto epoch = json.find("keyEpoch");
    if (version == 1) {
        if (epoch != json.end()) throw FormatError("消息密钥代次无效");
        e.keyEpoch = 0;
    } else {
        const auto value = epoch == json.end() ? std::nullopt : jsonInteger(*epoch, 1, kMaxSafeInteger);
        if (!value) throw FormatError("消息密钥代次无效");
        e.keyEpoch = *value;
    }

    auto text = [&](const char* key) -> std::string {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) throw FormatError("消息格式无效");
        return it->get<std::string>();
    };
    e.groupId = text("groupId");
    e.messageId = text("messageId");
    e.senderId = text("senderId");
    e.nonce = text("nonce");
    e.ciphertext = text("ciphertext");
    e.signature = text("signature");

    if (e.ciphertext.size() > kMaxEnvelopeCiphertextChars || !decodesTo(e.nonce, kGcmNonceSize) ||
        !decodesTo(e.signature, kEd25519SignatureSize) || !decodesTo(e.ciphertext, kGcmTagSize, true)) {
        throw FormatError("消息长度无效");
    }
    return e;
}

Envelope Envelope::fromJsonText(std::string_view text) {
    const auto json = parseJson(text);
    if (!json || !json->is_object()) throw FormatError("消息格式无效");
    return fromJson(*json);
}

Json Envelope::toJson() const {
    Json j = Json::object();
    j["v"] = version();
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
    if (keyEpoch == 0) return "vellamor-message-v1\n" + groupId + "\n" + messageId + "\n" + senderId;
    return "vellamor-message-v2\n" + groupId + "\n" + std::to_string(keyEpoch) + "\n" + messageId + "\n" + senderId;
}

std::string Envelope::signingText() const {
    if (keyEpoch == 0) {
        return "vellamor-envelope-v1\n" + groupId + "\n" + messageId + "\n" + senderId + "\n" + nonce + "\n" +
               ciphertext;
    }
    return "vellamor-envelope-v2\n" + groupId + "\n" + std::to_string(keyEpoch) + "\n" + messageId + "\n" +
           senderId + "\n" + nonce + "\n" + ciphertext;
}

}  // namespace hushwren
