// Unsigned LEB128 numbers as compact invites carry them: 7 bits per byte, least significant
// group first, the high bit set on every byte but the last. The reader accepts only the strict
// form: at most 8 bytes, minimal (a number of more than one byte never ends in a zero byte) and
// at most 2^53 - 1, so that every number has exactly one encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace hushwren {

inline constexpr std::size_t kMaxVarintBytes = 8;

enum class VarintStatus {
    ok,
    truncated,  // the bytes ended inside the number
    invalid,    // longer than 8 bytes, not minimal, or above 2^53 - 1
};

struct VarintRead {
    VarintStatus status = VarintStatus::truncated;
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes consumed when ok
};

// Reads one number at the start of `bytes`.
VarintRead readVarint(ByteView bytes);

// Appends the minimal encoding of `value` (any 64-bit value; readers refuse those above 2^53 - 1).
void appendVarint(Bytes& out, std::uint64_t value);

}  // namespace hushwren
