/*
 * Hex and UUID text forms of bytes, plus zeroing and comparison built on OpenSSL's cleanse and
 * constant-time memcmp.
 */
#include "core/bytes.h"

#include <openssl/crypto.h>

namespace hushwren {
namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

std::string toHex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

std::string uuidText(ByteView bytes) {
    std::string out;
    out.reserve(36);
    // Fewer than 16 bytes give a shorter string, and bytes past the sixteenth are ignored.
    for (std::size_t i = 0; i < 16 && i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 15]);
    }
    return out;
}

void secureZero(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Two empty buffers count as equal without calling CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hushwren
