// A quick reader for the compact JSON text this program writes (no white space, no escapes, small
// integers): it gives exactly the value the general parser gives, or none when the text uses
// anything else, in which case the caller reads it with parseJson.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace hushwren {

// The object written in `text` when the text is one compact object; none otherwise (including
// text that is not JSON at all).
std::optional<Json> readCompactObject(std::string_view text);

// readCompactObject, else the general parser.
std::optional<Json> parseJsonQuickly(std::string_view text);

}  // namespace hushwren
