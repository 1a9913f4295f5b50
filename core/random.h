// The secure random generator (OpenSSL's CSPRNG) and the identifiers drawn from it.
#pragma once

#include <cstddef>
#include <string>

#include "core/bytes.h"

namespace hushwren {

// n bytes from the cryptographically secure generator; raises CryptoError if it fails.
Bytes randomBytes(std::size_t n);

// A uniformly random integer in [0, bound) from the secure generator; bound > 0.
std::uint64_t randomBelow(std::uint64_t bound);

// A random version-4 UUID in canonical lower-case text form.
std::string uuidV4();

}  // namespace hushwren
