/*
 * Builds the TURN user name from the expiry and the device ID, computes HMAC-SHA1 over it with the
 * shared secret, and base64-encodes the digest as the password.
 */
#include "server/service/turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace hushwren::server {

TurnCredential turnCredential(const std::string& secret, const std::string& deviceId, std::int64_t expiresAtSeconds) {
    TurnCredential c;
    c.username = std::to_string(expiresAtSeconds) + ":" + deviceId;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &length)) {
        throw std::runtime_error("HMAC failed");
    }
    // Base64 takes 4 characters for every 3 bytes, rounded up, so a 20-byte SHA-1 digest needs 4 *
    // ((20 + 2) / 3) = 28 characters.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(length));
    // EVP_EncodeBlock returns the number of characters it encoded, so resizing to that count keeps
    // only the base64 text (28 characters for SHA-1).
    encoded.resize(static_cast<std::size_t>(n));
    c.credential = std::move(encoded);
    return c;
}

}  // namespace hushwren::server
