// Checks a signed request before anything else looks at it: the nine-line signing text
// ("vellamor-request-v2", method, path with query, timestamp, nonce, body hash, client build,
// protocol version, privacy epoch) must carry a valid Ed25519 signature by X-Device-Key, the
// timestamp must lie within five minutes of the service's clock, the nonce must not have been
// used by the device within that window (nonces are kept in the database, so a restart does not
// reopen the window), and the access code must match when the service has one. The device ID is
// always derived from the presented key, never taken from the request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace hushwren::server {

class Store;

struct Caller {
    std::string deviceId;   // b64(SHA-256(public key))
    std::string publicKey;  // X-Device-Key
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
};

// A signature found valid before the request reached the service's thread: the key, the text and
// the signature that verified together.
struct VerifiedSignature {
    Bytes key;
    std::string text;
    Bytes signature;
};
using VerifiedSignatures = std::vector<VerifiedSignature>;

// True when `signature` is `key`'s over `text`: one of `known`, or verified now.
bool signatureHolds(const VerifiedSignatures* known, ByteView key, std::string_view text, ByteView signature);

struct SignedRequestView {
    std::string_view method;
    std::string_view target;  // path with its query, exactly as received
    std::string_view body;
    // A header value by lower-case name, or none.
    std::function<std::optional<std::string_view>(std::string_view)> header;
    const VerifiedSignatures* verified = nullptr;  // checked ahead, if any
};

inline constexpr std::int64_t kRequestWindowMs = 5 * 60 * 1000;
inline constexpr std::string_view kRequestLabel = "vellamor-request-v2";

class RequestAuthenticator {
public:
    explicit RequestAuthenticator(Store& store) : store_(store) {}

    // Raises ApiError 401 with a specific code for every failure.
    Caller authenticate(const SignedRequestView& request, std::int64_t now, const std::string& accessCode);

    // The key, signing text and signature a request presents, when its headers carry them in a
    // form that can verify (authenticate refuses the others, saying why). Touches no state.
    static std::optional<VerifiedSignature> presentedSignature(const SignedRequestView& request);

    // The signing text of a request (shared with tools that sign requests).
    static std::string signingText(std::string_view method, std::string_view target, std::string_view timestamp,
                                   std::string_view nonce, std::string_view bodyHash, std::string_view clientBuild,
                                   std::string_view protocolVersion, std::string_view privacyEpoch);

private:
    Store& store_;
};

}  // namespace hushwren::server
