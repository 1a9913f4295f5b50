// Invites: link and JSON round trips, every rule of the JSON form in order, the compact binary
// form (checksum, numbers, address, extra bytes), and the strict LEB128 and CRC-32 helpers.
#include "core/invite.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"
#include "core/crc32.h"
#include "core/errors.h"
#include "core/leb128.h"
#include "test_util.h"

namespace hushwren {
namespace {

using test::hex;

// Fixed current time in milliseconds given to every parse, so the expiry checks do not depend on
// the clock.
constexpr std::int64_t kNow = 1700000000000;
constexpr const char* kGroupId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kInviteId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

using test::expectFormatError;

// Stands in for the service address normalisation: HTTPS only, one trailing "/" dropped.
std::string normalise(std::string_view address) {
    // A shorter address just yields a shorter substring and fails the comparison. Past this check
    // out has at least eight characters, so back() always has a character to read.
    if (address.substr(0, 8) != "https://")
        throw FormatError("服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建");
    std::string out(address);
    if (out.back() == '/') out.pop_back();
    return out;
}

// Parse options: the address normaliser, the server used when a compact invite carries no address,
// and the current time.
const InviteParseOptions kOptions{normalise, "https://default.example", kNow};

Invite parse(std::string_view text) {
    return Invite::parse(text, kOptions);
}

// A full version 2 invite: secret and group key are 32 repeated bytes, and expiry is one day
// (86400000 ms) after kNow.
Invite sampleInvite() {
    Invite invite;
    invite.server = "https://chat.example:8443";
    invite.groupId = kGroupId;
    invite.name = "周末读书会";
    invite.inviteId = kInviteId;
    invite.secret = b64(Bytes(32, 0x11));
    invite.groupKey = b64(Bytes(32, 0x22));
    invite.expiresAt = kNow + 86400000;
    invite.keyEpoch = 3;
    invite.protocolVersion = 2;
    invite.privacyEpoch = 2;
    invite.minClientBuild = 12;
    return invite;
}

// The payload of a link for a JSON object.
std::string payloadOf(const Json& object) {
    // Links carry base64url of the compact JSON text, so this builds a bare payload from any
    // object, including invalid ones.
    return b64(asBytes(dumpJson(object)));
}

// Inputs for a compact binary invite. The defaults describe sampleInvite except for the server
// (trailing '/') and the missing name.
struct CompactFields {
    std::uint8_t flag = 1;
    Bytes protocolVersion = {2};  // raw varint bytes, so that tests can write malformed ones
    std::uint64_t privacyEpoch = 2;
    std::uint64_t minClientBuild = 12;
    std::uint64_t keyEpoch = 3;
    std::uint64_t expiresAt = kNow + 86400000;
    std::string address = "https://chat.example/";
    Bytes extra;  // appended before the checksum
};

// Drops the hyphens and turns the 32 hex digits into 16 bytes.
Bytes uuidBytes(std::string_view uuid) {
    std::string digits;
    for (char c : uuid) {
        if (c != '-') digits.push_back(c);
    }
    return hex(digits);
}

// Appends the CRC-32 of the body high byte first.
Bytes withCrc(Bytes body) {
    const std::uint32_t crc = crc32(body);
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<std::uint8_t>(crc >> shift));
    return body;
}

// Layout: kind byte, address flag, protocol version varint, then varints for privacy epoch,
// minimum build, key epoch and expiry. After them come the group ID and invite ID (16 bytes each),
// secret and group key (32 bytes each), the address with its varint length when flag is 1, and
// finally extra. withCrc adds the checksum.
Bytes compactBody(const CompactFields& f) {
    // Kind, flag and version written into a buffer of their size: g++ 12 at -O3 misreads an insert
    // into a two-byte vector as writing past it (a false -Warray-bounds).
    Bytes b(2 + f.protocolVersion.size());
    b[0] = kCompactInviteKind;
    b[1] = f.flag;
    std::copy(f.protocolVersion.begin(), f.protocolVersion.end(), b.begin() + 2);
    for (std::uint64_t v : {f.privacyEpoch, f.minClientBuild, f.keyEpoch, f.expiresAt})
        appendVarint(b, v);
    for (const Bytes& part :
         {uuidBytes(kGroupId), uuidBytes(kInviteId), Bytes(32, 0x11), Bytes(32, 0x22)}) {
        b.insert(b.end(), part.begin(), part.end());
    }
    // Only flag 1 writes an address, so flag 0 and the invalid flag 2 both end right after the
    // group key.
    if (f.flag == 1) {
        appendVarint(b, f.address.size());
        b.insert(b.end(), f.address.begin(), f.address.end());
    }
    b.insert(b.end(), f.extra.begin(), f.extra.end());
    return b;
}

Bytes compact(const CompactFields& f) {
    return withCrc(compactBody(f));
}

TEST(InviteTest, EncodeWritesTheLinkAndParseReadsItBack) {
    const Invite v2 = sampleInvite();
    const std::string link = v2.encode();
    ASSERT_EQ(link.rfind("vellamor://join#", 0), 0u);
    // The link payload is base64url of JSON whose keys come in a fixed order, with integers
    // written without fractions.
    EXPECT_EQ(toText(unb64(link.substr(16))),
              "{\"v\":2,\"server\":\"https://chat.example:8443\",\"groupId\":\"" +
                  std::string(kGroupId) + "\",\"name\":\"周末读书会\",\"inviteId\":\"" + kInviteId +
                  "\",\"secret\":\"" + v2.secret + "\",\"groupKey\":\"" + v2.groupKey +
                  "\",\"expiresAt\":1700086400000,\"keyEpoch\":3,\"protocolVersion\":2,"
                  "\"privacyEpoch\":2,"
                  "\"minClientBuild\":12}");
    EXPECT_EQ(parse(link), v2);

    // A version 1 invite has key epoch 0 and leaves out minClientBuild. Encoding switches "v" to
    // 1, and it must still round trip.
    Invite v1 = v2;
    v1.keyEpoch = 0;
    v1.protocolVersion = 1;
    v1.privacyEpoch = 1;
    v1.minClientBuild = 0;
    EXPECT_FALSE(v1.toJson().contains("minClientBuild"));
    EXPECT_EQ(v1.toJson()["v"], 1);
    EXPECT_EQ(parse(v1.encode()), v1);

    // The bare payload, pasted with line breaks and spaces, and a link around white space.
    const std::string payload = link.substr(16);
    // CR LF, spaces, ideographic space and tab inside the payload must not matter, so white space
    // is removed throughout, not only at the ends.
    std::string broken =
        payload.substr(0, 10) + "\r\n " + payload.substr(10, 30) + "\u3000\t" + payload.substr(40);
    EXPECT_EQ(parse(broken), v2);
    EXPECT_EQ(parse("  \n" + link + "\n"), v2);
    // Percent-encoding in the fragment and the case of scheme and host do not matter.
    const std::string escaped = "%" + test::toHex(asBytes(payload.substr(0, 1)));
    // The first payload character is written as "%" plus two hex digits. This must decode to the
    // same invite, with upper-case scheme and host accepted as well.
    EXPECT_EQ(parse("VELLAMOR://Join#" + escaped + payload.substr(1)), v2);
}

TEST(InviteTest, LinkAndPayloadShapeRules) {
    const std::string payload = sampleInvite().encode().substr(16);
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"vellamor://join?x=1#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join?#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://user@join#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join/path#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join/#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join#", "请粘贴有效的邀请码"},
        {"vellamor://join", "请粘贴有效的邀请码"},
        {"https://join#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://other#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join:x#" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join#%zz" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join#%ff" + payload, "请粘贴有效的邀请码"},
        {"vellamor://join#%20%0A", "请粘贴邀请码"},
        {"", "请粘贴邀请码"},
        {" \n\t\u3000", "请粘贴邀请码"},
        {std::string(8193, 'A'), "邀请码过长"},
        {"A" + std::string(8192, ' '), "邀请码过长"},
        {"!!!!", "数据编码无效"},
        {"A", "数据编码无效"},
        {b64(asBytes("not json")), "邀请码版本无效"},
        {b64(asBytes("[1,2]")), "邀请码版本无效"},
        {b64(Bytes{0xC3, 0x28}), "邀请码版本无效"},
    };
    // The messages separate stages. Any URL shape other than the exact scheme, host and fragment
    // is refused as an invalid code. Text that is empty after white space is removed, or only
    // percent-escaped white space, asks for a code. More than 8192 units is too long. Bad base64
    // gets the encoding message, and non-JSON gets the version message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        expectFormatError([&] { (void)parse(c.text); }, c.message);
    }
    // 8192 characters are allowed; they are counted as UTF-16 units, not bytes.
    expectFormatError([&] { (void)parse(std::string(8190, ' ') + "AA"); }, "邀请码版本无效");
    // 8000 U+3000 characters are 24000 bytes but only 8000 UTF-16 units, under the limit, so they
    // reach the empty-text check rather than the length check.
    std::string wide;
    for (int i = 0; i < 8000; ++i) wide += "\u3000";
    expectFormatError([&] { (void)parse(wide); }, "请粘贴邀请码");
}

// Each case edits one key of an otherwise valid object, and the expected message shows which check
// rejects that edit.
TEST(InviteTest, JsonRulesInOrder) {
    const Json valid = sampleInvite().toJson();
    Json v1 = valid;
    v1["v"] = 1;
    for (const char* key : {"keyEpoch", "protocolVersion", "privacyEpoch", "minClientBuild"})
        v1.erase(key);

    struct Case {
        const char* what;
        Json base;
        const char* key;
        Json value;  // null erases the key
        const char* message;
    } cases[] = {
        {"version 3", valid, "v", 3, "邀请码版本无效"},
        {"version as text", valid, "v", "2", "邀请码版本无效"},
        {"version 2.0", valid, "v", 2.0, "邀请码版本无效"},
        {"no version", valid, "v", nullptr, "邀请码版本无效"},
        {"v2 without keyEpoch", valid, "keyEpoch", nullptr, "邀请码安全版本无效"},
        {"v2 keyEpoch 0", valid, "keyEpoch", 0, "邀请码安全版本无效"},
        {"v2 keyEpoch 2^53", valid, "keyEpoch", 9007199254740992, "邀请码安全版本无效"},
        {"v2 protocolVersion 3", valid, "protocolVersion", 3, "邀请码安全版本无效"},
        {"v2 privacyEpoch 1", valid, "privacyEpoch", 1, "邀请码安全版本无效"},
        {"v2 minClientBuild 0", valid, "minClientBuild", 0, "邀请码安全版本无效"},
        {"v2 minClientBuild 1.5", valid, "minClientBuild", 1.5, "邀请码安全版本无效"},
        {"v1 with minClientBuild", v1, "minClientBuild", 12, "邀请码安全版本无效"},
        {"v1 with an empty keyEpoch", v1, "keyEpoch", Json::array(), "邀请码安全版本无效"},
        {"empty name", valid, "name", "", "邀请码不完整"},
        {"no server", valid, "server", nullptr, "邀请码不完整"},
        {"group key as number", valid, "groupKey", 5, "邀请码不完整"},
        {"expiresAt as text", valid, "expiresAt", "1700086400000", "邀请码密钥无效"},
        {"expiresAt with fraction", valid, "expiresAt", 1700086400000.5, "邀请码密钥无效"},
        {"secret of 31 bytes", valid, "secret", b64(Bytes(31, 1)), "邀请码密钥无效"},
        {"group key not base64", valid, "groupKey", "@@@@", "邀请码密钥无效"},
        {"expired this millisecond", valid, "expiresAt", kNow, "邀请码已过期"},
        {"expired long ago", valid, "expiresAt", -5, "邀请码已过期"},
        {"group ID of version 1", valid, "groupId", "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
         "邀请码标识无效"},
        {"invite ID with a brace", valid, "inviteId", "{7c9e6679-7425-40de-944b-e07fc1f90ae7}",
         "邀请码标识无效"},
        {"plain HTTP address", valid, "server", "http://chat.example",
         "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json object = c.base;
        // A null value means the key is deleted rather than set to JSON null.
        if (c.value.is_null()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        expectFormatError([&] { (void)parse(payloadOf(object)); }, c.message);
    }

    // Upper-case identifiers and a non-canonical secret are accepted as written.
    Json loose = valid;
    // Upper-case IDs and a padded secret are kept exactly as written, not rewritten to canonical
    // form.
    loose["groupId"] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    loose["secret"] = b64(Bytes(32, 0x11)) + "=";
    const Invite invite = parse(payloadOf(loose));
    EXPECT_EQ(invite.groupId, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(invite.server, "https://chat.example:8443");
    // A version 1 payload leaves keyEpoch at 0.
    EXPECT_EQ(parse(payloadOf(v1)).keyEpoch, 0);
}

TEST(InviteTest, CompactFormDecodes) {
    // The compact form carries no name, so a fixed default name is filled in. The address goes
    // through normalise, which drops its trailing '/'.
    const Invite withAddress = parse(b64(compact({})));
    Invite expected = sampleInvite();
    expected.server = "https://chat.example";
    expected.name = "邀请的群聊";
    EXPECT_EQ(withAddress, expected);

    CompactFields noAddress;
    noAddress.flag = 0;
    const Bytes bytes = compact(noAddress);
    // 2 (kind, flag) + four one-byte varints + 6 for the expiry (1700086400000 needs 41 bits, six
    // 7-bit groups) + 96 for the IDs and keys + 4 for the checksum.
    EXPECT_EQ(bytes.size(), 2u + 1 + 1 + 1 + 1 + 6 + 96 + 4);
    const Invite defaulted = parse("vellamor://join#" + b64(bytes));
    EXPECT_EQ(defaulted.server, "https://default.example");
    EXPECT_EQ(defaulted.name, "邀请的群聊");

    // The smallest possible compact invite is 107 bytes.
    CompactFields smallest = noAddress;
    // With expiry 1, every varint takes one byte, 2 + 5 + 96 + 4 = 107. The invite still parses as
    // far as the expiry check.
    smallest.expiresAt = 1;
    EXPECT_EQ(compact(smallest).size(), 107u);
    expectFormatError([&] { (void)parse(b64(compact(smallest))); }, "邀请码已过期");
}

TEST(InviteTest, CompactFormFailures) {
    auto fields = [](auto edit) {
        CompactFields f;
        edit(f);
        return compact(f);
    };
    // Dropping the last address byte leaves the length varint promising one byte more than is
    // left.
    Bytes shortened = compactBody({});
    shortened.pop_back();  // the address now runs out
    CompactFields noAddress;
    noAddress.flag = 0;
    Bytes truncatedKey = compactBody(noAddress);
    truncatedKey.pop_back();
    // 106 bytes, one under the smallest valid size, is refused as incomplete even though the kind
    // byte is right.
    Bytes tooShort(106, 0);
    tooShort[0] = kCompactInviteKind;
    Bytes extraAfterCrc = compact({});
    extraAfterCrc.push_back(0);

    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"106 bytes", tooShort, "邀请码不完整"},
        {"byte after the checksum", extraAfterCrc, "邀请码校验失败，请重新复制"},
        {"address flag 2", fields([](CompactFields& f) { f.flag = 2; }), "邀请码版本无效"},
        {"varint 0x80 0x00", fields([](CompactFields& f) {
             // 0x80 0x00 is a non-minimal encoding of 0, which is refused.
             f.protocolVersion = {0x80, 0x00};
         }),
         "邀请码数值无效"},
        {"varint of 9 bytes", fields([](CompactFields& f) {
             // Nine bytes is more than the eight that a value up to 2^53-1 needs.
             f.protocolVersion = {0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
         }),
         "邀请码数值无效"},
        {"varint 2^53", fields([](CompactFields& f) { f.expiresAt = 9007199254740992; }),
         "邀请码数值无效"},
        {"address length 0", fields([](CompactFields& f) { f.address = ""; }), "服务地址无效"},
        {"address length 2049",
         fields([](CompactFields& f) { f.address = "https://" + std::string(2041, 'a'); }),
         "服务地址无效"},
        {"address not UTF-8", fields([](CompactFields& f) { f.address = "https://\xff"; }),
         "服务地址无效"},
        {"address runs out", withCrc(shortened), "邀请码不完整"},
        {"group key runs out", withCrc(truncatedKey), "邀请码不完整"},
        {"extra byte before the checksum", fields([](CompactFields& f) { f.extra = {0}; }),
         "邀请码包含多余内容"},
        {"protocol version 1", fields([](CompactFields& f) { f.protocolVersion = {1}; }),
         "邀请码安全版本无效"},
        {"key epoch 0", fields([](CompactFields& f) { f.keyEpoch = 0; }), "邀请码安全版本无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectFormatError([&] { (void)parse(b64(c.bytes)); }, c.message);
    }

    // An address of 2048 bytes is the longest allowed; 2^53 - 1 is the largest number.
    CompactFields longest;
    longest.address = "https://" + std::string(2040, 'a');
    longest.keyEpoch = 9007199254740991;
    EXPECT_EQ(parse(b64(compact(longest))).keyEpoch, 9007199254740991);

    // Any single flipped bit after the kind byte fails the checksum.
    const Bytes good = compact({});
    // Starts at byte 1 and includes the checksum bytes. Every flip must give the checksum message,
    // even one that turns the flag or a varint invalid, so the checksum is checked before any
    // field is read.
    for (std::size_t i = 1; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = good;
            bad[i] ^= static_cast<std::uint8_t>(1 << bit);
            try {
                (void)parse(b64(bad));
                ADD_FAILURE() << "accepted a flip at byte " << i << " bit " << bit;
            } catch (const FormatError& e) {
                ASSERT_EQ(std::string(e.what()), "邀请码校验失败，请重新复制")
                    << "byte " << i << " bit " << bit;
            }
        }
    }
}

// Varints store 7 bits per byte, low group first, and a set high bit means more bytes follow. Only
// the minimal encoding up to 2^53-1 (eight bytes) is valid. Reading stops at the first byte
// without the high bit, so 0x7F 0xAA gives length 1, and input that ends mid-number is truncated.
TEST(InviteTest, VarintAndChecksumHelpers) {
    struct Case {
        Bytes bytes;
        VarintStatus status;
        std::uint64_t value;
        std::size_t length;
    } cases[] = {
        {{0x00}, VarintStatus::ok, 0, 1},
        {{0x7F, 0xAA}, VarintStatus::ok, 127, 1},
        {{0x80, 0x01}, VarintStatus::ok, 128, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, VarintStatus::ok, 9007199254740991, 8},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}, VarintStatus::invalid, 0, 0},  // 2^53
        {{0x80, 0x00}, VarintStatus::invalid, 0, 0},
        {{0x81, 0x80, 0x00}, VarintStatus::invalid, 0, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, VarintStatus::invalid, 0, 0},
        {{}, VarintStatus::truncated, 0, 0},
        {{0x80, 0x80}, VarintStatus::truncated, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::toHex(c.bytes));
        const VarintRead read = readVarint(c.bytes);
        EXPECT_EQ(read.status, c.status);
        if (c.status == VarintStatus::ok) {
            EXPECT_EQ(read.value, c.value);
            EXPECT_EQ(read.length, c.length);
            Bytes written;
            // appendVarint must rebuild exactly the bytes that were read, which shows the writer
            // emits the minimal form.
            appendVarint(written, c.value);
            EXPECT_EQ(written, Bytes(c.bytes.begin(),
                                     c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length)));
        }
    }
    // 0xCBF43926 is the standard CRC-32 check value for "123456789", and empty input gives 0.
    EXPECT_EQ(crc32(asBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace hushwren
