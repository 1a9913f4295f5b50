/*
 * Checks and produces the signed wire form. checkSignedWireForm validates the shape, sizes and
 * encodings, verifies the signature through the crypto service over the label-prefixed payload
 * text, and parses the payload only after that. signWireForm builds the same signing text from the
 * base64url payload, so both sides sign and verify identical bytes.
 */
#include "core/signed_credential.h"

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/text.h"

namespace hushwren {
namespace {

constexpr const char* kFormat = "安全凭证格式无效";
constexpr const char* kEncoding = "安全凭证编码无效";
constexpr const char* kSignature = "安全凭证签名无效";

// The signature covers the base64url payload text, not its decoded bytes; for label "L" and
// payload "abc" the signed text is "L\nabc".
std::string signingText(std::string_view label, std::string_view payload) {
    std::string text;
    text.reserve(label.size() + 1 + payload.size());
    text.append(label).append("\n").append(payload);
    return text;
}

bool isCanonicalOfSize(std::string_view text, std::size_t size) {
    const auto bytes = unb64Canonical(text);
    return bytes && bytes->size() == size;
}

}  // namespace

Json SignedWireForm::toJson() const {
    Json j = Json::object();
    j["payload"] = payload;
    j["signature"] = signature;
    return j;
}

CheckedCredential checkSignedWireForm(const Json& wire, std::string_view label, std::string_view policyKey,
                                      const CryptoService& crypto) {
    // Requiring exactly two members rejects any extra key.
    if (!wire.is_object() || wire.size() != 2) throw FormatError(kFormat);
    const auto payload = wire.find("payload");
    const auto signature = wire.find("signature");
    if (payload == wire.end() || signature == wire.end() || !payload->is_string() || !signature->is_string()) {
        throw FormatError(kFormat);
    }
    const auto& payloadText = payload->get_ref<const std::string&>();
    const auto& signatureText = signature->get_ref<const std::string&>();
    if (utf16Length(payloadText) > kMaxCredentialPayloadChars) throw FormatError(kFormat);

    // The built-in key is checked alongside the signature, so a malformed key reports the encoding
    // message rather than a signature failure.
    if (!isCanonicalOfSize(policyKey, kEd25519KeySize) || !isCanonicalOfSize(signatureText, kEd25519SignatureSize)) {
        throw FormatError(kEncoding);
    }

    const auto payloadBytes = unb64Canonical(payloadText);
    // A payload that is not canonical base64url reports the signature message, because both are
    // checked in this same step.
    if (!payloadBytes || !crypto.verify(policyKey, signingText(label, payloadText), signatureText)) {
        throw FormatError(kSignature);
    }

    // The payload is parsed only after the signature holds; valid JSON that is not an object still
    // fails with the format message.
    auto content = parseJson(toText(*payloadBytes));
    if (!content || !content->is_object()) throw FormatError(kFormat);
    return {SignedWireForm{payloadText, signatureText}, std::move(*content)};
}

SignedWireForm signWireForm(std::string_view label, std::string_view payloadText, const Identity& signer,
                            const CryptoService& crypto) {
    SignedWireForm form;
    form.payload = b64(asBytes(payloadText));
    form.signature = crypto.sign(signer, signingText(label, form.payload));
    return form;
}

}  // namespace hushwren
