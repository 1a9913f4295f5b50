// base64url (RFC 4648, URL-safe alphabet). Encoding never pads; decoding first restores the
// padding to a multiple of four characters, then decodes strictly: only the URL-safe alphabet,
// "=" only as the final one or two characters of the padded text.
#include "core/base64.h"

#include <array>

#include "core/errors.h"

namespace hushwren {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// The number of characters that carry bits, once the padding rules hold: restoring the padding
// to a multiple of four may add at most two "=" in all, and the text's own "=" may only end it.
std::optional<std::size_t> dataCharacters(std::string_view text) {
    const std::size_t missing = (text.size() + 3) / 4 * 4 - text.size();
    std::size_t own = 0;
    while (own < text.size() && text[text.size() - 1 - own] == '=') ++own;
    if (own + missing > 2) return std::nullopt;
    return text.size() - own;
}

}  // namespace

std::string b64(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<Bytes> tryUnb64(std::string_view text) {
    const auto characters = dataCharacters(text);
    if (!characters) return std::nullopt;
    const std::size_t data = *characters;
    Bytes out(data * 6 / 8);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0, o = 0;
    // Four characters give three bytes; an invalid character makes some value negative.
    for (; i + 4 <= data; i += 4, o += 3) {
        const std::int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        out[o] = static_cast<std::uint8_t>(v >> 16);
        out[o + 1] = static_cast<std::uint8_t>(v >> 8);
        out[o + 2] = static_cast<std::uint8_t>(v);
    }
    std::uint32_t acc = 0;
    int bits = 0;
    for (; i < data; ++i) {
        const std::int8_t v = kDecode[in[i]];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<std::size_t> b64DecodedSize(std::string_view text) {
    const auto data = dataCharacters(text);
    if (!data) return std::nullopt;
    bool bad = false;
    for (std::size_t i = 0; i < *data; ++i) bad |= kDecode[static_cast<unsigned char>(text[i])] < 0;
    if (bad) return std::nullopt;
    return *data * 6 / 8;
}

Bytes unb64(std::string_view text) {
    auto bytes = tryUnb64(text);
    if (!bytes) throw FormatError("数据编码无效");
    return std::move(*bytes);
}

std::optional<Bytes> unb64Canonical(std::string_view text) {
    auto bytes = tryUnb64(text);
    if (!bytes || b64(*bytes) != text) return std::nullopt;
    return bytes;
}

bool isCanonicalB64(std::string_view text) { return unb64Canonical(text).has_value(); }

}  // namespace hushwren
