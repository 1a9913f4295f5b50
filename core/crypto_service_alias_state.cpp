// Sealing and opening the alias rotation state. The key is HKDF-SHA256 of the identity seed (no
// salt, info "cedar-harbor-alias-state-v1"), the associated data the same label. The binary
// values must be canonical base64url: this device wrote them, so any other spelling means the
// stored value was altered.
#include "core/alias_rotation_state.h"
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/text.h"

namespace hushwren {
namespace {

constexpr std::string_view kLabel = "cedar-harbor-alias-state-v1";

// The key is derived again for each seal and open and is never stored; the same seed always gives
// the same key.
SecretBytes aliasStateKey(const Identity& identity) {
    return SecretBytes(hkdfSha256(identity.seed.view(), {}, asBytes(kLabel), kAesKeySize));
}

// The returned pointer points into the object and is valid only while the object lives. A member
// that is missing and a member that is not text both give nullptr, so callers treat them alike.
const std::string* textMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string CryptoService::sealAliasState(const Identity& identity, const Json& state) const {
    const SecretBytes key = aliasStateKey(identity);
    // A new random nonce is drawn for every seal because the key stays the same for a given
    // identity.
    const Bytes nonce = randomBytes(kGcmNonceSize);
    std::string plaintext = dumpJson(state);
    const Bytes sealed = aesGcmEncrypt(key.view(), nonce, asBytes(plaintext), asBytes(kLabel));
    // The serialized plaintext is wiped once it has been encrypted.
    secureZero(plaintext);
    Json out = Json::object();
    out["v"] = 1;
    out["nonce"] = b64(nonce);
    out["ciphertext"] = b64(sealed);
    return dumpJson(out);
}

Json CryptoService::openAliasState(const Identity& identity, std::string_view sealedText) const {
    // Every failure below raises this same message, whatever its cause.
    const auto fail = [] { return FormatError(AliasRotationState::kUnreadableMessage); };
    const auto outer = parseJson(sealedText);
    if (!outer || !outer->is_object()) throw fail();
    const auto v = outer->find("v");
    const std::string* nonceText = textMember(*outer, "nonce");
    const std::string* ciphertextText = textMember(*outer, "ciphertext");
    // jsonInteger with the bounds 1 and 1 accepts only the integer 1.
    if (v == outer->end() || !jsonInteger(*v, 1, 1) || nonceText == nullptr ||
        ciphertextText == nullptr)
        throw fail();
    const auto nonce = unb64Canonical(*nonceText);
    const auto sealed = unb64Canonical(*ciphertextText);
    // Anything shorter than the tag cannot be AES-GCM output.
    if (!nonce || nonce->size() != kGcmNonceSize || !sealed || sealed->size() < kGcmTagSize)
        throw fail();

    const SecretBytes key = aliasStateKey(identity);
    SecretBytes plain;
    try {
        plain = SecretBytes(aesGcmDecrypt(key.view(), *nonce, *sealed, asBytes(kLabel)));
    } catch (const CryptoError&) {
        throw fail();
    }
    // The view reads from plain, which lives until the return. parseJson builds its own values, so
    // the result does not depend on it.
    const std::string_view text(reinterpret_cast<const char*>(plain.bytes().data()), plain.size());
    auto state = isValidUtf8(text) ? parseJson(text) : std::nullopt;
    if (!state || !state->is_object()) throw fail();
    return std::move(*state);
}

}  // namespace hushwren
