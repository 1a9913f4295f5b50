/*
 * Generates, validates and labels temporary IDs. generate appends random alphabet characters after
 * the prefix, isValid checks that exact shape, and legacy builds a label from a device ID.
 */
#include "core/temporary_id.h"

#include "core/random.h"
#include "core/text.h"

namespace hushwren {

std::string TemporaryId::generate(std::string_view previous) {
    // The loop repeats only when the draw equals previous; with 32^6 = 1,073,741,824 possible IDs,
    // a repeat is rare.
    for (;;) {
        std::string id(kPrefix);
        for (std::size_t i = 0; i < kLength; ++i)
            id.push_back(kAlphabet[randomBelow(kAlphabet.size())]);
        if (id != previous) return id;
    }
}

bool TemporaryId::isValid(std::string_view text) {
    // Sizes are in bytes: the prefix takes 3 + 3 + 2 = 8 UTF-8 bytes and each alphabet character
    // takes one, so a valid ID is 14 bytes.
    if (text.size() != kPrefix.size() + kLength || text.substr(0, kPrefix.size()) != kPrefix)
        return false;
    for (const char c : text.substr(kPrefix.size())) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string TemporaryId::legacy(std::string_view deviceId) {
    // firstCharacters counts code points, not bytes, and asciiUpper leaves non-ASCII characters as
    // they are.
    return "旧ID·" + asciiUpper(firstCharacters(deviceId, 6));
}

}  // namespace hushwren
