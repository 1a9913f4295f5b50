// Invite parsing and encoding. parse() follows the rule list step by step: length, link form,
// white space, payload decoding (JSON or compact), version, security version, completeness, keys,
// expiry, identifiers, address. The compact decoder reports its own failures in the order in
// which a reader meets them: size, checksum, address flag, numbers and fields, address, extra
// bytes.
#include "core/invite.h"

#include <algorithm>
#include <stdexcept>

#include "core/base64.h"
#include "core/crc32.h"
#include "core/errors.h"
#include "core/leb128.h"
#include "core/patterns.h"
#include "core/text.h"

namespace hushwren {
namespace {

// Each rule has its own message and parse raises the first broken rule's, so the order of checks
// decides which message a user sees.
constexpr const char* kTooLong = "邀请码过长";
constexpr const char* kInvalidLink = "请粘贴有效的邀请码";
constexpr const char* kEmpty = "请粘贴邀请码";
constexpr const char* kBadVersion = "邀请码版本无效";
constexpr const char* kBadSecurityVersion = "邀请码安全版本无效";
constexpr const char* kIncomplete = "邀请码不完整";
constexpr const char* kBadKey = "邀请码密钥无效";
constexpr const char* kExpired = "邀请码已过期";
constexpr const char* kBadId = "邀请码标识无效";
constexpr const char* kBadChecksum = "邀请码校验失败，请重新复制";
constexpr const char* kBadValue = "邀请码数值无效";
constexpr const char* kBadAddress = "服务地址无效";
constexpr const char* kExtraData = "邀请码包含多余内容";

// Compact-form field sizes: 32-byte admission secret and group key, raw 16-byte UUIDs, and a
// 4-byte CRC-32 at the end.
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kUuidSize = 16;
constexpr std::size_t kCrcSize = 4;

[[noreturn]] void fail(const char* message) {
    throw FormatError(message);
}

// These ASCII-only tests ignore the process locale, so link checks give the same answer
// everywhere.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters are folded; every other byte must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// -1 marks a non-hex character, which makes the percent decoder refuse the link.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoded fragment of an invite link: scheme "vellamor" and host "join" (both
// case-insensitive, as URI schemes and hosts are), an optional numeric port, no user
// information, an empty path, no query and a non-empty fragment.
std::string linkPayload(std::string_view uri) {
    // The scheme must be non-empty and begin with a letter, so ":x" and "1a:b" are refused before
    // the scheme name is compared.
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(uri[0])) fail(kInvalidLink);
    const std::string_view scheme = uri.substr(0, colon);
    for (const char c : scheme) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
            fail(kInvalidLink);
    }
    if (!equalsIgnoringAsciiCase(scheme, "vellamor")) fail(kInvalidLink);
    std::string_view rest = uri.substr(colon + 1);
    // Only the "//" authority form is accepted; a link with the scheme followed directly by
    // "join#x" is refused.
    if (rest.substr(0, 2) != "//") fail(kInvalidLink);
    rest.remove_prefix(2);

    // The authority runs to the first "/", "?" or "#", or to the end; "join:443#abc" gives the
    // authority "join:443".
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    // Any user information, such as "user@join", refuses the link.
    if (authority.find('@') != std::string_view::npos) fail(kInvalidLink);
    std::string_view host = authority;
    // A port may be empty, because "join:#x" gives the digit loop nothing to check; only digits
    // are allowed, with no limit on their count.
    if (const std::size_t portStart = authority.find(':'); portStart != std::string_view::npos) {
        host = authority.substr(0, portStart);
        for (const char c : authority.substr(portStart + 1)) {
            if (!isAsciiDigit(c)) fail(kInvalidLink);
        }
    }
    if (!equalsIgnoringAsciiCase(host, "join")) fail(kInvalidLink);

    // What follows the authority must be the fragment directly: a "/" starts a path, a "?" a query.
    rest.remove_prefix(authorityEnd);
    if (rest.empty() || rest.front() != '#') fail(kInvalidLink);
    const std::string_view fragment = rest.substr(1);
    if (fragment.empty()) fail(kInvalidLink);

    std::string decoded;
    decoded.reserve(fragment.size());
    for (std::size_t i = 0; i < fragment.size(); ++i) {
        if (fragment[i] != '%') {
            decoded.push_back(fragment[i]);
            continue;
        }
        // A "%" needs two more characters: in "ab%4", i is 2 and i + 2 equals the size 4, so the
        // link is refused.
        if (i + 2 >= fragment.size()) fail(kInvalidLink);
        const int high = hexValue(fragment[i + 1]);
        const int low = hexValue(fragment[i + 2]);
        if (high < 0 || low < 0) fail(kInvalidLink);
        // For example, "%41" gives 4 * 16 + 1 = 65, the byte 'A'; the loop then skips both hex
        // digits.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Percent escapes can produce any bytes, so UTF-8 is checked only after decoding.
    if (!isValidUtf8(decoded)) fail(kInvalidLink);
    return decoded;
}

// Reads the fields of the compact form one after another; running out of bytes is an
// incomplete invite.
class CompactReader {
public:
    explicit CompactReader(ByteView bytes) : bytes_(bytes) {}

    // An unreadable varint is a bad value, while one cut short by the end of the body is
    // incomplete, so a truncated copy gets the incomplete message.
    std::int64_t varint() {
        const VarintRead read = readVarint(bytes_);
        if (read.status == VarintStatus::invalid) fail(kBadValue);
        if (read.status == VarintStatus::truncated) fail(kIncomplete);
        bytes_ = bytes_.subspan(read.length);
        return static_cast<std::int64_t>(read.value);
    }

    // The returned view points into the caller's buffer and lives only as long as that buffer.
    ByteView take(std::size_t n) {
        if (bytes_.size() < n) fail(kIncomplete);
        const ByteView out = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return out;
    }

    [[nodiscard]] bool empty() const { return bytes_.empty(); }

private:
    ByteView bytes_;
};

// The compact binary form as the JSON object that the common rules then check.
Json decodeCompact(ByteView bytes, const std::string& defaultServer) {
    // Layout: kind byte, address flag, five varints, two 16-byte UUIDs, two 32-byte secrets, an
    // optional length-prefixed address, then a big-endian CRC-32. The minimum is 2 + 5 + 32 + 64 +
    // 4 = 107, with each varint one byte.
    if (bytes.size() < kMinCompactInviteSize) fail(kIncomplete);
    const std::size_t bodyEnd = bytes.size() - kCrcSize;
    const std::uint32_t stored =
        (std::uint32_t{bytes[bodyEnd]} << 24) | (std::uint32_t{bytes[bodyEnd + 1]} << 16) |
        (std::uint32_t{bytes[bodyEnd + 2]} << 8) | std::uint32_t{bytes[bodyEnd + 3]};
    // The checksum covers the kind and flag bytes too and is tested before any field is read, so a
    // damaged copy gets the checksum message rather than a field error.
    if (crc32(bytes.first(bodyEnd)) != stored) fail(kBadChecksum);
    const std::uint8_t addressFlag = bytes[1];
    // An address flag other than 0 or 1 is reported as a bad version.
    if (addressFlag > 1) fail(kBadVersion);

    // The reader sees only the bytes between the flag and the CRC, so leftover bytes count as
    // extra data.
    CompactReader reader(bytes.subspan(2, bodyEnd - 2));
    const std::int64_t protocolVersion = reader.varint();
    const std::int64_t privacyEpoch = reader.varint();
    const std::int64_t minClientBuild = reader.varint();
    const std::int64_t keyEpoch = reader.varint();
    const std::int64_t expiresAt = reader.varint();
    const std::string groupId = uuidText(reader.take(kUuidSize));
    const std::string inviteId = uuidText(reader.take(kUuidSize));
    const std::string secret = b64(reader.take(kSecretSize));
    const std::string groupKey = b64(reader.take(kSecretSize));
    std::string server;
    if (addressFlag == 1) {
        const std::int64_t length = reader.varint();
        // The length must be in [1, kMaxCompactAddressBytes], checked before take, so a huge
        // length is an address error rather than an incomplete invite.
        if (length == 0 || length > static_cast<std::int64_t>(kMaxCompactAddressBytes))
            fail(kBadAddress);
        server = toText(reader.take(static_cast<std::size_t>(length)));
        if (!isValidUtf8(server)) fail(kBadAddress);
    } else {
        // Flag 0 uses the built-in address, which parse still normalises in step 11.
        server = defaultServer;
    }
    if (!reader.empty()) fail(kExtraData);

    // Built as a version-2 object so that parse's common rules check the compact fields too; the
    // fixed name fills a field the compact form lacks.
    Json object = Json::object();
    object["v"] = 2;
    object["server"] = server;
    object["groupId"] = groupId;
    object["name"] = kCompactInviteName;
    object["inviteId"] = inviteId;
    object["secret"] = secret;
    object["groupKey"] = groupKey;
    object["expiresAt"] = expiresAt;
    object["keyEpoch"] = keyEpoch;
    object["protocolVersion"] = protocolVersion;
    object["privacyEpoch"] = privacyEpoch;
    object["minClientBuild"] = minClientBuild;
    return object;
}

// A null result means the key is absent; the pointer stays valid only while the object is
// unchanged.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and a non-integer or out-of-range value both give none.
std::optional<std::int64_t> integerMember(const Json& object, const char* key, std::int64_t min,
                                          std::int64_t max) {
    const Json* value = member(object, key);
    return value == nullptr ? std::nullopt : jsonInteger(*value, min, max);
}

// A missing key, a non-text value and an empty text all count as incomplete.
std::string nonEmptyText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        fail(kIncomplete);
    return value->get<std::string>();
}

// The decoded bytes are the secret or key itself, so they are zeroed before returning.
bool decodesToSecret(const std::string& text) {
    auto bytes = tryUnb64(text);
    if (!bytes) return false;
    const bool ok = bytes->size() == kSecretSize;
    secureZero(*bytes);
    return ok;
}

}  // namespace

Invite Invite::parse(std::string_view text, const InviteParseOptions& options) {
    // 1. Length, counted as the interface counts characters.
    if (utf16Length(text) > kMaxInviteTextLength) fail(kTooLong);

    // 2. Links give their fragment; anything else is the payload itself.
    std::string payload = trimWhiteSpace(text);
    // Any "://" in the trimmed text marks a link, whose decoded fragment then replaces the
    // payload.
    if (payload.find("://") != std::string::npos) payload = linkPayload(payload);

    // 3. Line breaks and spaces picked up while copying are harmless.
    payload = removeWhiteSpace(payload);
    if (payload.empty()) fail(kEmpty);

    // 4. The compact form starts with its kind byte; anything else is UTF-8 JSON.
    Bytes bytes = unb64(payload);
    Json object;
    // JSON that is not valid UTF-8 or fails to parse leaves object as null, which step 5 reports
    // as a bad version.
    if (!bytes.empty() && bytes[0] == kCompactInviteKind) {
        try {
            object = decodeCompact(bytes, options.defaultServer);
        } catch (...) {
            secureZero(bytes);
            throw;
        }
    } else {
        const std::string_view json(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (isValidUtf8(json)) {
            if (auto parsed = parseJson(json)) object = std::move(*parsed);
        }
    }
    secureZero(bytes);

    // 5. Version.
    if (!object.is_object()) fail(kBadVersion);
    const Json* v = member(object, "v");
    // v must be the integer 1 or 2; 2.0 or a missing v gives 0 and a bad version.
    const int version = v == nullptr            ? 0
                        : jsonInteger(*v, 1, 1) ? 1
                        : jsonInteger(*v, 2, 2) ? 2
                                                : 0;
    if (version == 0) fail(kBadVersion);

    // 6. Security version.
    Invite invite;
    if (version == 2) {
        // Version 2 needs all four fields as in-range integers, with protocolVersion exactly 2 and
        // privacyEpoch at least 2.
        const auto keyEpoch = integerMember(object, "keyEpoch", 1, kMaxSafeInteger);
        const auto protocolVersion = integerMember(object, "protocolVersion", 2, 2);
        const auto privacyEpoch = integerMember(object, "privacyEpoch", 2, kMaxSafeInteger);
        const auto minClientBuild = integerMember(object, "minClientBuild", 1, kMaxSafeInteger);
        if (!keyEpoch || !protocolVersion || !privacyEpoch || !minClientBuild)
            fail(kBadSecurityVersion);
        invite.keyEpoch = *keyEpoch;
        invite.protocolVersion = *protocolVersion;
        invite.privacyEpoch = *privacyEpoch;
        invite.minClientBuild = *minClientBuild;
    } else {
        // Version 1 may carry none of these fields, even valid ones, so a version-2 payload marked
        // as version 1 is refused.
        for (const char* key : {"keyEpoch", "protocolVersion", "privacyEpoch", "minClientBuild"}) {
            if (object.contains(key)) fail(kBadSecurityVersion);
        }
        invite.keyEpoch = 0;
        invite.protocolVersion = 1;
        invite.privacyEpoch = 1;
        invite.minClientBuild = 0;
    }

    // 7. Completeness.
    const std::string server = nonEmptyText(object, "server");
    invite.groupId = nonEmptyText(object, "groupId");
    invite.name = nonEmptyText(object, "name");
    invite.inviteId = nonEmptyText(object, "inviteId");
    invite.secret = nonEmptyText(object, "secret");
    invite.groupKey = nonEmptyText(object, "groupKey");

    // 8. Expiry type and key sizes.
    const auto expiresAt = integerMember(object, "expiresAt", -kMaxSafeInteger, kMaxSafeInteger);
    if (!expiresAt || !decodesToSecret(invite.secret) || !decodesToSecret(invite.groupKey))
        fail(kBadKey);
    invite.expiresAt = *expiresAt;

    // 9. Expiry: an invite is void from its expiry millisecond on.
    if (invite.expiresAt <= options.nowMs) fail(kExpired);

    // 10. Identifiers.
    if (!isUuidV4(invite.groupId) || !isUuidV4(invite.inviteId)) fail(kBadId);

    // 11. Address.
    if (!options.normalise) throw std::logic_error("Invite::parse needs an address normaliser");
    invite.server = options.normalise(server);
    return invite;
}

Json Invite::toJson() const {
    Json j = Json::object();
    // keyEpoch decides the version: below 1 writes version 1 without the four security fields,
    // matching what parse requires of each version.
    j["v"] = keyEpoch < 1 ? 1 : 2;
    j["server"] = server;
    j["groupId"] = groupId;
    j["name"] = name;
    j["inviteId"] = inviteId;
    j["secret"] = secret;
    j["groupKey"] = groupKey;
    j["expiresAt"] = expiresAt;
    if (keyEpoch > 0) {
        j["keyEpoch"] = keyEpoch;
        j["protocolVersion"] = protocolVersion;
        j["privacyEpoch"] = privacyEpoch;
        j["minClientBuild"] = minClientBuild;
    }
    return j;
}

std::string Invite::encode() const {
    std::string json = dumpJson(toJson());
    std::string link = std::string(kInviteLinkPrefix) + b64(asBytes(json));
    // The JSON text holds the secret and group key in the clear, so it is zeroed once encoded; the
    // returned link still carries them.
    secureZero(json);
    return link;
}

}  // namespace hushwren
