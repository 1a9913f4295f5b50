// Byte buffers and the helpers to move between bytes and UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushwren {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string toText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lower-case hexadecimal digits, two per byte.
std::string toHex(ByteView bytes);
// 16 bytes in the UUID text form (8-4-4-4-12 lower-case hexadecimal digits).
std::string uuidText(ByteView bytes);

// Overwrites the buffer with zeros in a way the compiler may not elide.
void secureZero(void* data, std::size_t size);
inline void secureZero(Bytes& bytes) { secureZero(bytes.data(), bytes.size()); }
inline void secureZero(std::string& text) { secureZero(text.data(), text.size()); }

// Constant-time comparison of two equally long buffers; false when the lengths differ.
bool constantTimeEquals(ByteView a, ByteView b);

}  // namespace hushwren
