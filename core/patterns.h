// Small hand-written matchers for the identifier patterns of the protocol.
#pragma once

#include <string_view>

namespace hushwren {

// ^[A-Za-z0-9_-]{1,128}$
bool isIdToken(std::string_view text);

// ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-V[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$ where V is
// any of the characters in `versions` (for example "12345678" or "4").
bool isUuidPattern(std::string_view text, std::string_view versions);

// A UUID version 4 in either letter case.
inline bool isUuidV4(std::string_view text) { return isUuidPattern(text, "4"); }

}  // namespace hushwren
