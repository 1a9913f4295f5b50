// The signed wire form shared by policies and participation tickets: {"payload", "signature"},
// where the payload is the base64url of a JSON object's UTF-8 text and the signature is the
// Ed25519 signature of the built-in policy-signing key over label + "\n" + payload text. The check
// runs its rules in a fixed order and returns the payload object only when the signature holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "core/json.h"

namespace hushwren {

class CryptoService;

inline constexpr std::string_view kPolicyLabel = "cedar-harbor-policy-v1";
inline constexpr std::string_view kParticipationLabel = "cedar-harbor-participation-v1";
inline constexpr std::size_t kMaxCredentialPayloadChars = 8192;

struct SignedWireForm {
    std::string payload;    // b64 of the payload JSON text
    std::string signature;  // b64 of the 64-byte signature

    // {"payload", "signature"}
    [[nodiscard]] Json toJson() const;
    bool operator==(const SignedWireForm&) const = default;
};

struct CheckedCredential {
    SignedWireForm form;
    Json content;  // the payload, a JSON object
};

// Checks, in order, raising FormatError:
// 1. exactly the two keys, both texts, a payload of at most 8192 characters: "安全凭证格式无效";
// 2. policyKey canonical b64 of 32 bytes, signature canonical b64 of 64 bytes: "安全凭证编码无效";
// 3. payload canonical b64 and the signature valid: "安全凭证签名无效";
// 4. the payload bytes parse as a JSON object: "安全凭证格式无效".
CheckedCredential checkSignedWireForm(const Json& wire, std::string_view label, std::string_view policyKey,
                                      const CryptoService& crypto);

// Signs a payload text under a label (what the issuing service does; also used by tools and
// tests). The text must be valid UTF-8 JSON; it is carried as base64url of its bytes.
SignedWireForm signWireForm(std::string_view label, std::string_view payloadText, const Identity& signer,
                            const CryptoService& crypto);

}  // namespace hushwren
