// Parsing of request bodies and socket frames with a bound on nesting depth, checked before the
// JSON parser runs, so that deeply nested input can neither exhaust the stack nor cost more than
// one linear scan.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace hushwren::server {

// None when the text is not JSON, not valid UTF-8, or nests arrays and objects deeper than maxDepth.
std::optional<Json> parseBoundedJson(std::string_view text, int maxDepth);

}  // namespace hushwren::server
