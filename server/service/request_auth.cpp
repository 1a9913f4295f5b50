/*
 * Authenticates a signed request. SigningHeaders reads the seven signing headers once. signingText
 * joins them with the method, target and body hash into the exact text the device signed.
 * authenticate checks each header's form, the timestamp window, the signature and the optional
 * access code, and records the nonce last, throwing a 401 ApiError with a distinct code at the
 * first failure. presentedSignature builds the same key, text and signature triple without
 * touching the store, so it can be verified ahead and handed back through
 * SignedRequestView::verified, where signatureHolds accepts an exact match instead of verifying
 * again.
 */
#include "server/service/request_auth.h"

#include <algorithm>

#include "core/base64.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "server/service/api_error.h"
#include "server/service/store.h"

namespace hushwren::server {
namespace {

// Every authentication failure is a 401; only the code and message tell the cases apart.
ApiError unauthorized(const std::string& code, const std::string& message) { return ApiError(401, code, message); }

// A decimal header value of at most 16 digits (so it fits the protocol's integer range).
std::optional<std::int64_t> decimal(std::string_view text) {
    // The 16-digit cap keeps the value below 10^16, well inside int64, so the loop cannot
    // overflow. An empty text, a sign, a space or any other non-digit is refused, while leading
    // zeros are accepted, so "007" gives 7.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string RequestAuthenticator::signingText(std::string_view method, std::string_view target,
                                              std::string_view timestamp, std::string_view nonce,
                                              std::string_view bodyHash, std::string_view clientBuild,
                                              std::string_view protocolVersion, std::string_view privacyEpoch) {
    std::string text;
    text.reserve(256 + target.size());
    // Each of the first eight parts is followed by a newline and the privacy epoch closes the text
    // with none, so nine parts give eight separators; a GET of /v1/groups yields the label, "GET"
    // and "/v1/groups" on the first three lines, then the timestamp and the rest.
    for (const auto part : {kRequestLabel, method, target, timestamp, nonce, bodyHash, clientBuild, protocolVersion}) {
        text.append(part).push_back('\n');
    }
    text.append(privacyEpoch);
    return text;
}

// A pre-verified entry counts only when its key, text and signature all match byte for byte;
// otherwise, or when known is null, the signature is verified afresh.
bool signatureHolds(const VerifiedSignatures* known, ByteView key, std::string_view text, ByteView signature) {
    const auto same = [](ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); };
    if (known) {
        for (const auto& checked : *known) {
            if (checked.text == text && same(checked.key, key) && same(checked.signature, signature)) return true;
        }
    }
    return ed25519Verify(key, asBytes(text), signature);
}

namespace {

// The headers a signed request carries, each present or not.
struct SigningHeaders {
    // Looks each header up once through the request's callback; an absent header stays an empty
    // optional.
    explicit SigningHeaders(const SignedRequestView& r)
        : deviceKey(r.header("x-device-key")),
          timestamp(r.header("x-timestamp")),
          nonce(r.header("x-nonce")),
          signature(r.header("x-signature")),
          build(r.header("x-client-build")),
          protocol(r.header("x-protocol-version")),
          privacy(r.header("x-privacy-epoch")) {}
    // All seven headers must be present for the request to count as signed; x-registration-code is
    // not among them and is read separately.
    [[nodiscard]] bool complete() const {
        return deviceKey && timestamp && nonce && signature && build && protocol && privacy;
    }
    // The text the signature covers (every header present).
    [[nodiscard]] std::string signedText(const SignedRequestView& r) const {
        // The body enters the signature as the base64 of its SHA-256, so an empty body still
        // contributes the hash of zero bytes.
        const std::string bodyHash = b64(sha256(asBytes(r.body)));
        return RequestAuthenticator::signingText(r.method, r.target, *timestamp, *nonce, bodyHash, *build, *protocol,
                                                 *privacy);
    }
    std::optional<std::string_view> deviceKey, timestamp, nonce, signature, build, protocol, privacy;
};

}  // namespace

// Returns nothing, without throwing, for incomplete headers or a key or signature of the wrong
// decoded length; authenticate reports each of those cases itself.
std::optional<VerifiedSignature> RequestAuthenticator::presentedSignature(const SignedRequestView& r) {
    const SigningHeaders h(r);
    if (!h.complete()) return std::nullopt;
    auto keyBytes = unb64Canonical(*h.deviceKey);
    auto signatureBytes = unb64Canonical(*h.signature);
    if (!keyBytes || keyBytes->size() != kEd25519KeySize || !signatureBytes ||
        signatureBytes->size() != kEd25519SignatureSize) {
        return std::nullopt;
    }
    return VerifiedSignature{std::move(*keyBytes), h.signedText(r), std::move(*signatureBytes)};
}

Caller RequestAuthenticator::authenticate(const SignedRequestView& r, std::int64_t now,
                                          const std::string& accessCode) {
    const SigningHeaders h(r);
    if (!h.complete()) throw unauthorized("signature_required", "This request must be signed by a device key.");

    const auto keyBytes = unb64Canonical(*h.deviceKey);
    if (!keyBytes || keyBytes->size() != kEd25519KeySize) {
        throw unauthorized("invalid_device_key", "The device key is not a valid public key.");
    }
    const auto signatureBytes = unb64Canonical(*h.signature);
    if (!signatureBytes || signatureBytes->size() != kEd25519SignatureSize) {
        throw unauthorized("invalid_signature", "The request signature is invalid.");
    }
    const auto time = decimal(*h.timestamp);
    if (!time) throw unauthorized("invalid_timestamp", "The request timestamp is invalid.");
    // The window is symmetric and inclusive: with now = 1,000,000 ms and a 300,000 ms window,
    // timestamps from 700,000 to 1,300,000 pass.
    if (*time < now - kRequestWindowMs || *time > now + kRequestWindowMs) {
        throw unauthorized("stale_request", "The request timestamp is outside the accepted window; check the clock.");
    }
    if (!isIdToken(*h.nonce)) throw unauthorized("invalid_nonce", "The request nonce is invalid.");
    // Build, protocol and privacy-epoch headers must each be a plain decimal; one error code
    // covers all three.
    const auto clientBuild = decimal(*h.build);
    const auto protocolVersion = decimal(*h.protocol);
    const auto privacyEpoch = decimal(*h.privacy);
    if (!clientBuild || !protocolVersion || !privacyEpoch) {
        throw unauthorized("invalid_client_headers", "The client version headers are invalid.");
    }

    // The text is rebuilt from the header strings as received, not from the parsed numbers, so the
    // signature covers exactly what the client sent.
    const std::string text = h.signedText(r);
    if (!signatureHolds(r.verified, *keyBytes, text, *signatureBytes)) {
        throw unauthorized("invalid_signature", "The request signature is invalid.");
    }

    // Both sides are hashed to equal-length digests before the constant-time comparison, so its
    // running time does not depend on the length of the presented code.
    if (!accessCode.empty()) {
        const auto presented = r.header("x-registration-code");
        if (!presented) throw unauthorized("access_code_required", "This service requires an access code.");
        const Bytes expectedHash = sha256(asBytes(accessCode));
        const Bytes presentedHash = sha256(asBytes(*presented));
        if (!constantTimeEquals(expectedHash, presentedHash)) {
            throw unauthorized("invalid_access_code", "The access code is not valid for this service.");
        }
    }

    Caller caller;
    caller.publicKey = std::string(*h.deviceKey);
    // The device ID comes from the decoded key bytes that just verified, not from any header
    // naming a device.
    caller.deviceId = b64(sha256(*keyBytes));
    caller.clientBuild = *clientBuild;
    caller.protocolVersion = *protocolVersion;
    caller.privacyEpoch = *privacyEpoch;

    // Recorded only after the signature holds, so nobody can spend another device's nonces.
    if (!store_.recordNonce(caller.deviceId + ":" + std::string(*h.nonce), *time + kRequestWindowMs + 1000)) {
        // The store already held this device-and-nonce key. A key is kept until one window plus a
        // second past its request's timestamp, after which the stale-timestamp check alone refuses
        // a replay.
        throw unauthorized("replayed_request", "This request was already received.");
    }
    return caller;
}

}  // namespace hushwren::server
