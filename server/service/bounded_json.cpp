/*
 * Rejects over-deep JSON with one character scan before the text reaches the parser.
 */
#include "server/service/bounded_json.h"

namespace hushwren::server {

// Brackets inside strings, escaped quotes included, are not counted; with maxDepth 2, "[[[1]]]"
// fails at the third bracket.
std::optional<Json> parseBoundedJson(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return parseJson(text);
}

}  // namespace hushwren::server
