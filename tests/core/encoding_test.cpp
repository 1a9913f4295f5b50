// base64url, JSON writing and reading rules, and the text helpers every protocol rule relies on.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/patterns.h"
#include "core/random.h"
#include "core/text.h"

namespace hushwren {
namespace {

// b64 uses '-' and '_' where the standard alphabet has '+' and '/', and it writes no '=' padding.
// One byte gives two characters and two bytes give three.
TEST(Base64, EncodesUrlSafeWithoutPadding) {
    EXPECT_EQ(b64(asBytes("")), "");
    EXPECT_EQ(b64(asBytes("f")), "Zg");
    EXPECT_EQ(b64(asBytes("fo")), "Zm8");
    EXPECT_EQ(b64(asBytes("foo")), "Zm9v");
    // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60 (the last one padded with two zero
    // bits), which map to '-', '_' and '8'.
    EXPECT_EQ(b64(Bytes{0xfb, 0xff}), "-_8");
}

// tryUnb64 accepts padding, even a partial one like "Zg=", but refuses extra '=', '=' inside the
// text, white space and a length that leaves one character over. isCanonicalB64 is true only for
// unpadded text whose unused low bits are zero. "Zh" decodes to the same byte as "Zg", but 'h'
// (33) leaves a 1 in those bits.
TEST(Base64, DecodingAndCanonicalForm) {
    struct Case {
        const char* text;
        bool decodes;
        bool canonical;
    };
    const Case cases[] = {
        {"Zm8", true, true},    {"Zm8=", true, false},   {"Zg==", true, false},  {"Zg=", true, false},
        {"Zg", true, true},     {"Zh", true, false},     // non-zero unused bits
        {"-_8", true, true},    {"+/8", false, false},   // standard alphabet refused
        {"Z", false, false},    {"Zm9v=", false, false}, {"Z=g", false, false},  {"Zg===", false, false},
        {"Zm 8", false, false}, {"", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tryUnb64(c.text).has_value(), c.decodes);
        // b64DecodedSize must match a real decode: empty when the text is refused, otherwise the
        // byte count, e.g. 2 for "Zm8".
        EXPECT_EQ(b64DecodedSize(c.text), tryUnb64(c.text) ? std::optional(tryUnb64(c.text)->size()) : std::nullopt);
        EXPECT_EQ(isCanonicalB64(c.text), c.canonical);
        if (!c.decodes) {
            // unb64 is the throwing form: any text that tryUnb64 refuses makes it throw
            // FormatError.
            EXPECT_THROW(unb64(c.text), FormatError);
        }
    }
    EXPECT_EQ(unb64("Zm8="), unb64("Zm8"));
    // 97 bytes is one more than a multiple of three, so the round trip also covers a final group
    // of a single byte.
    const Bytes random = randomBytes(97);
    EXPECT_EQ(unb64(b64(random)), random);
}

TEST(Json, WritesCompactOrderedUtf8) {
    Json j = Json::object();
    j["z"] = "临时·ABC \"q\" \\ \n\t\x01";
    j["a"] = 5;
    j["m"] = Json::array({true, nullptr});
    EXPECT_EQ(dumpJson(j), "{\"z\":\"临时·ABC \\\"q\\\" \\\\ \\n\\t\\u0001\",\"a\":5,\"m\":[true,null]}");
    // A string that is not valid UTF-8 is refused when writing, not passed through.
    EXPECT_THROW(dumpJson(Json(std::string("\xff"))), FormatError);
}

TEST(Json, IntegersAreNotFloats) {
    // isJsonInteger goes by the written form: 5.0 and 5e0 count as non-integers although their
    // value is 5.
    EXPECT_TRUE(isJsonInteger(*parseJson("5")));
    EXPECT_FALSE(isJsonInteger(*parseJson("5.0")));
    EXPECT_FALSE(isJsonInteger(*parseJson("5e0")));
    // jsonInteger yields a value only from 0 to 2^53-1. 2^53 and negative numbers give empty.
    EXPECT_EQ(jsonInteger(*parseJson("9007199254740991")), 9007199254740991);
    EXPECT_FALSE(jsonInteger(*parseJson("9007199254740992")));
    EXPECT_FALSE(jsonInteger(*parseJson("-1")));
    // parseJson returns empty for a trailing comma and for invalid UTF-8 (0xC3 followed by 0x28
    // breaks a two-byte sequence).
    EXPECT_FALSE(parseJson("{\"a\":1,}"));
    EXPECT_FALSE(parseJson("\"\xc3\x28\""));
}

// Fractions truncate toward zero (1.9 gives 1, -1.9 gives -1). Null or an absent key gives the
// default. A string or an out-of-range number such as 1e300 throws.
TEST(Json, RecordIntegersTruncateTowardZero) {
    const Json j = *parseJson(R"({"a":1.9,"b":-1.9,"c":null,"d":"7","e":12,"f":1e300})");
    EXPECT_EQ(readTruncatedInteger(j, "a", 0), 1);
    EXPECT_EQ(readTruncatedInteger(j, "b", 0), -1);
    EXPECT_EQ(readTruncatedInteger(j, "c", 9), 9);
    EXPECT_EQ(readTruncatedInteger(j, "missing", 9), 9);
    EXPECT_EQ(readTruncatedInteger(j, "e", 0), 12);
    EXPECT_THROW(readTruncatedInteger(j, "d", 0), FormatError);
    EXPECT_THROW(readTruncatedInteger(j, "f", 0), FormatError);
}

TEST(Text, WhiteSpaceAndLengths) {
    // Trimming uses the Unicode White_Space set, so U+3000, U+00A0 and U+2028 are removed from
    // both ends along with ASCII space and tab.
    EXPECT_EQ(trimWhiteSpace(" \t\u3000你好 \u00a0\u2028"), "你好");
    EXPECT_EQ(trimWhiteSpace("\u200b"), "\u200b");  // zero-width space is not White_Space
    EXPECT_EQ(removeWhiteSpace(" a b\u3000c\n"), "abc");
    // "a" and "你" are one UTF-16 unit each and 😀 is a surrogate pair, so 1 + 1 + 2 = 4.
    EXPECT_EQ(utf16Length("a你😀"), 4u);
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // an encoded surrogate
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // overlong
    EXPECT_TRUE(isValidUtf8("临时·😀"));
}

TEST(Text, ComparesAsUtf16CodeUnits) {
    EXPECT_LT(compareUtf16("a", "b"), 0);
    EXPECT_GT(compareUtf16("ab", "a"), 0);
    EXPECT_EQ(compareUtf16("x", "x"), 0);
    // U+1F600 is a surrogate pair (0xD83D ...) and sorts before U+FF01 in UTF-16.
    EXPECT_LT(compareUtf16("\U0001F600", "\uFF01"), 0);
    EXPECT_LT(compareUtf16("\U0001F600", "\U0001F601"), 0);
}

TEST(Identifiers, UuidV4AndPatterns) {
    const std::string id = uuidV4();
    EXPECT_TRUE(isUuidV4(id));
    // uuidV4 writes only lowercase hex.
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    EXPECT_NE(uuidV4(), id);
    // Upper-case digits are accepted. The version digit must be 4 (0 and 9 are refused), and a
    // variant digit of 7 is refused.
    EXPECT_TRUE(isUuidPattern("3F2504E0-4F89-41D3-9A0C-0305E82C3301", "12345678"));
    EXPECT_FALSE(isUuidPattern("3f2504e0-4f89-01d3-9a0c-0305e82c3301", "12345678"));
    EXPECT_FALSE(isUuidPattern("3f2504e0-4f89-91d3-9a0c-0305e82c3301", "12345678"));
    EXPECT_FALSE(isUuidPattern("3f2504e0-4f89-41d3-7a0c-0305e82c3301", "12345678"));
    // An ID token is 1 to 128 characters, and '.' is not allowed in it.
    EXPECT_TRUE(isIdToken(std::string(128, 'a')));
    EXPECT_FALSE(isIdToken(std::string(129, 'a')));
    EXPECT_FALSE(isIdToken("a.b"));
    EXPECT_FALSE(isIdToken(""));
}

}  // namespace
}  // namespace hushwren
