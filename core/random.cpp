/*
 * Draws bytes, bounded integers and version-4 UUIDs from OpenSSL's RAND_bytes, raising CryptoError
 * when the generator fails.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <climits>

#include "core/errors.h"

namespace hushwren {

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw CryptoError("secure random generator failed");
    }
    return out;
}

std::uint64_t randomBelow(std::uint64_t bound) {
    if (bound == 0) throw CryptoError("random bound must be positive");
    // Rejection sampling keeps the result uniform.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        std::uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            throw CryptoError("secure random generator failed");
        }
        if (v < limit) return v % bound;
    }
}

std::string uuidV4() {
    Bytes b = randomBytes(16);
    // Sets the version nibble to 4 here and, on the next line, the variant bits to 10, as RFC 4122
    // requires.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(b);
}

}  // namespace hushwren
