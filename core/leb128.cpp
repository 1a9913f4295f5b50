/*
 * Reads and writes the header's strict unsigned LEB128: each byte's low 7 bits land at shift 7*i,
 * lowest group first.
 */
#include "core/leb128.h"

#include "core/json.h"

namespace hushwren {

VarintRead readVarint(ByteView bytes) {
    VarintRead read;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        // Ending before a byte with a clear high bit keeps the default truncated status.
        if (i >= bytes.size()) return read;  // truncated
        const std::uint8_t b = bytes[i];
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) {
            // A final zero byte after others adds nothing, so 0x80 0x00 for 0 is refused as not
            // minimal.
            if (i > 0 && b == 0) {
                read.status = VarintStatus::invalid;
                return read;
            }
            if (value > static_cast<std::uint64_t>(kMaxSafeInteger)) {
                read.status = VarintStatus::invalid;
                return read;
            }
            read.status = VarintStatus::ok;
            read.value = value;
            read.length = i + 1;
            return read;
        }
    }
    // The eighth byte still announced another one.
    read.status = VarintStatus::invalid;
    return read;
}

void appendVarint(Bytes& out, std::uint64_t value) {
    // 300 writes 0xAC (44 | 0x80), then 0x02.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace hushwren
