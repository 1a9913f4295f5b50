/*
 * Hand-written character checks for protocol identifiers, walking each string once with no regex
 * engine.
 */
#include "core/patterns.h"

namespace hushwren {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isIdToken(std::string_view text) {
    // Length is in bytes; any byte outside ASCII letters, digits, _ and - fails, so non-ASCII text
    // never passes.
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isUuidPattern(std::string_view text, std::string_view versions) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        // Positions 8, 13, 18 and 23 are the dashes, 14 the version digit and 19 the variant; e.g.
        // in 123e4567-e89b-12d3-a456-426614174000 they hold 1 and a.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (versions.find(c) == std::string_view::npos) return false;
        } else if (i == 19) {
            if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
        } else if (!isHex(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace hushwren
