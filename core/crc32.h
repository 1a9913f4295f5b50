// CRC-32 as IEEE 802.3 and zlib compute it (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF). Compact invites carry it to catch copying mistakes; it is no protection
// against deliberate changes.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace hushwren {

std::uint32_t crc32(ByteView bytes);

}  // namespace hushwren
