/*
 * UTF-8 helpers built on one decoder. decodeOne reads a single code point and reports malformed
 * input as length 0. Every other routine walks the text with it and differs only in what it does
 * with a zero: validation and decoding fail, trimming stops, and removal, counting, comparison and
 * prefix-taking treat the byte as one unit.
 */
#include "core/text.h"

namespace hushwren {

bool isUnicodeWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The 14 listed cases and the 11 code points in U+2000..U+200A make the 25 White_Space
            // characters.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes one code point at text[i]; returns its length in bytes or 0 when malformed.
std::size_t decodeOne(std::string_view text, std::size_t i, char32_t& out) {
    // The caller must pass i < text.size().
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits choose the length and supply the first payload bits; a
    // continuation byte (10xxxxxx) or a byte of F8 or above in lead position returns 0.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is malformed.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // For E4 B8 AD: cp starts at 0x4, becomes 0x138, then 0x4E2D.
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms; C0 80, for example, decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

}  // namespace

std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, since each code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t n = decodeOne(text, i, c);
        if (n == 0) return std::nullopt;
        out.push_back(c);
        i += n;
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t n = decodeOne(text, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The byte count follows the code point's range; U+00E9, for example, becomes C3 A9.
std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The forward scan stops at the first non-white code point or malformed byte.
std::string trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        char32_t c;
        const std::size_t n = decodeOne(text, begin, c);
        if (n == 0 || !isUnicodeWhiteSpace(c)) break;
        begin += n;
    }
    // Walk back over whole code points.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        const std::size_t n = decodeOne(text, start, c);
        // The decoded sequence must end exactly at end; a stray continuation byte or a truncated
        // sequence stops the trimming.
        if (n != end - start || !isUnicodeWhiteSpace(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string removeWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t n = decodeOne(text, i, c);
        // Malformed bytes are kept as they are, so only decoded White_Space is ever dropped.
        if (n == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (!isUnicodeWhiteSpace(c)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t n = decodeOne(text, i, c);
        if (n == 0) {
            // A malformed byte becomes one replacement character.
            ++units;
            ++i;
            continue;
        }
        // Supplementary code points take a surrogate pair: U+1F600 counts 2 and "a" counts 1.
        units += c > 0xFFFF ? 2 : 1;
        i += n;
    }
    return units;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

}  // namespace hushwren

namespace hushwren {

int compareUtf16(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals code-point order; UTF-16 differs only in that supplementary
    // characters (surrogate pairs, 0xD800..) sort before U+E000..U+FFFF.
    auto key = [](char32_t c) -> std::uint32_t {
        // Supplementary code points map to their lead surrogate, so U+10000 gets key 0xD800 and
        // sorts before U+E000, even though it is larger as a code point.
        if (c >= 0x10000) return 0xD800 + ((c - 0x10000) >> 10);  // lead surrogate
        return c;
    };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca, cb;
        std::size_t na = decodeOne(a, i, ca);
        std::size_t nb = decodeOne(b, j, cb);
        // A malformed byte is compared by its raw value and consumed as one byte, so both scans
        // keep advancing.
        if (na == 0) { ca = static_cast<unsigned char>(a[i]); na = 1; }
        if (nb == 0) { cb = static_cast<unsigned char>(b[j]); nb = 1; }
        if (ca != cb) {
            const std::uint32_t ka = key(ca), kb = key(cb);
            // Equal keys for different characters happen only for two supplementary code points
            // that share a lead surrogate, so the low ten bits decide.
            if (ka != kb) return ka < kb ? -1 : 1;
            // Same lead surrogate: compare the trail surrogates, i.e. the low ten bits.
            return ((ca - 0x10000) & 0x3FF) < ((cb - 0x10000) & 0x3FF) ? -1 : 1;
        }
        i += na;
        j += nb;
    }
    // When one text is a prefix of the other, the shorter one sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string firstCharacters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        char32_t c;
        const std::size_t len = decodeOne(text, i, c);
        // A malformed byte counts as one character and advances one byte, so the loop always
        // progresses.
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

}  // namespace hushwren
