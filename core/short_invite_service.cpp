// Short invite codes. Every step keeps the code, the derived key and the opened invite text out
// of error messages, and zeroes the buffers that held them.
#include "core/short_invite_service.h"

#include <stdexcept>

#include "core/base64.h"
#include "core/errors.h"
#include "core/patterns.h"
#include "core/primitives.h"
#include "core/random.h"
#include "core/text.h"

namespace hushwren {
namespace {

// The lookup label ends in a newline, so the 16 code bytes follow it directly in the hashed input;
// each of the three labels is used for only one derivation.
constexpr std::string_view kLookupLabel = "cedar-harbor-short-invite-v1:lookup\n";
constexpr std::string_view kKeyInfo = "cedar-harbor-short-invite-v1:encryption";
constexpr std::string_view kAadLabel = "cedar-harbor-short-invite-v1";

// kUnresolvable is the single message that every failure inside openResolved ends in, so a user
// never learns which check failed.
constexpr const char* kOtherService = "邀请码与当前服务不一致";
constexpr const char* kUnconfirmed = "无法确认短邀请码，请重试";
constexpr const char* kNotACode = "请输入有效的邀请码";
constexpr const char* kUnresolvable = "邀请码无效或已过期，请重新获取";

// Trims first, then drops every White_Space character, so a code pasted with spaces or line breaks
// still matches; for example " AbC d\n" becomes "AbCd".
std::string cleaned(std::string_view text) {
    return removeWhiteSpace(trimWhiteSpace(text));
}

// Only the base64url alphabet passes, so '+', '/' and '=' padding are rejected before any decoding
// is tried.
bool isCodeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The code bytes of an already cleaned text, none when it is not a canonical code.
std::optional<Bytes> codeBytes(std::string_view text) {
    // 22 characters carry 132 bits, four more than the 16 code bytes, so the length test alone
    // cannot prove a code; the canonical decode below must also re-encode to the same text.
    if (text.size() != ShortInviteService::kCodeLength) return std::nullopt;
    for (const char c : text) {
        if (!isCodeCharacter(c)) return std::nullopt;
    }
    auto bytes = unb64Canonical(text);
    if (!bytes || bytes->size() != ShortInviteService::kCodeBytes) return std::nullopt;
    return bytes;
}

// Returns null instead of throwing for a non-object or a missing key, so several checks can share
// one condition.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Also null when the key is present but its value is not a string.
const std::string* textMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Runs the work and rethrows whatever translateFailure makes of any exception: the same failure,
// or a service error carrying a replaced message. The return type follows the work's own.
template <typename Work>
auto translated(ShortInviteRequest which, const ShortInviteApi& api, Work&& work) {
    try {
        return work();
    } catch (...) {
        std::rethrow_exception(
            ShortInviteService::translateFailure(std::current_exception(), which, api));
    }
}

}  // namespace

// Only the four listed codes get a sentence; "not_found" gets a different sentence for resolve
// than for create, and any other code returns none so the failure passes unchanged.
std::optional<std::string> shortInviteErrorMessage(ShortInviteRequest request,
                                                   std::string_view code) {
    if (code == "invite_unavailable") return "邀请码已失效，请重新获取";
    if (code == "not_found") {
        return request == ShortInviteRequest::resolve ? "邀请码无效，请确认连接的服务或重新获取"
                                                      : "当前服务尚未支持短邀请码";
    }
    if (code == "rate_limited") return "操作过于频繁，请稍后重试";
    if (code == "invite_code_conflict") return "请重新生成邀请码";
    return std::nullopt;
}

bool ShortInviteService::isCode(std::string_view text) {
    return codeBytes(cleaned(text)).has_value();
}

// The hashed input holds the raw code, so it is zeroed before returning; only the 64-digit hex
// digest leaves, and it goes into the request path and the associated data.
std::string ShortInviteService::lookupHash(ByteView code) {
    Bytes input = toBytes(kLookupLabel);
    input.insert(input.end(), code.begin(), code.end());
    const Bytes digest = sha256(input);
    secureZero(input);
    return toHex(digest);
}

// Uses an empty salt and kAesKeySize output bytes; the key is handed back already wrapped in
// SecretBytes.
SecretBytes ShortInviteService::encryptionKey(ByteView code) {
    return SecretBytes(hkdfSha256(code, {}, asBytes(kKeyInfo), kAesKeySize));
}

// Binds the sealed invite to one service address and one lookup hash: opening it under another
// address or hash makes decryption fail. For server "s" the text is the label, "\n", "s", "\n" and
// the 64 hex digits.
std::string ShortInviteService::associatedData(std::string_view server,
                                               std::string_view lookupHash) {
    std::string aad(kAadLabel);
    aad += '\n';
    aad += server;
    aad += '\n';
    aad += lookupHash;
    return aad;
}

ShortInviteService::CreateRequest ShortInviteService::prepareCreate(const Invite& invite,
                                                                    std::string_view clientServer) {
    // Fails before any randomness is drawn, so an invite for another service is never sealed for
    // this one.
    if (invite.server != clientServer) throw StateError(kOtherService);
    // The identifiers become part of the request path.
    if (!isUuidV4(invite.groupId) || !isUuidV4(invite.inviteId))
        throw FormatError("邀请码标识无效");

    // A fresh code on every call; the service can answer "invite_code_conflict", after which the
    // caller prepares again.
    const SecretBytes code(randomBytes(kCodeBytes));
    const std::string hash = lookupHash(code.view());
    const SecretBytes key = encryptionKey(code.view());
    // A new random nonce for each seal, since the key changes with each code but a nonce must not
    // repeat under one key.
    const Bytes nonce = randomBytes(kGcmNonceSize);
    std::string link = invite.encode();
    const Bytes sealed = aesGcmEncrypt(key.view(), nonce, asBytes(link),
                                       asBytes(associatedData(clientServer, hash)));
    // The plain link is zeroed as soon as the sealed copy exists; only the ciphertext goes into
    // the body.
    secureZero(link);

    CreateRequest request;
    // The code leaves only as this text, and create returns it only after confirmCreate has
    // passed.
    request.code = b64(code.view());
    request.path = "/v1/groups/" + invite.groupId + "/invites/" + invite.inviteId + "/short";
    request.body = Json::object();
    request.body["v"] = 1;
    request.body["lookupHash"] = hash;
    request.body["nonce"] = b64(nonce);
    request.body["ciphertext"] = b64(sealed);
    return request;
}

// Equal bounds make jsonInteger an exact match: "v" must be 1 and "expiresAt" must equal the
// invite's own expiry, otherwise the create counts as unconfirmed.
void ShortInviteService::confirmCreate(const Json& response, const Invite& invite) {
    const Json* v = member(response, "v");
    const Json* expiresAt = member(response, "expiresAt");
    if (v == nullptr || !jsonInteger(*v, 1, 1) || expiresAt == nullptr ||
        !jsonInteger(*expiresAt, invite.expiresAt, invite.expiresAt)) {
        throw FormatError(kUnconfirmed);
    }
}

ShortInviteService::ResolveRequest ShortInviteService::prepareResolve(std::string_view text) {
    // The cleaned copy is zeroed before the format check, so it is not left behind even when the
    // text is rejected.
    std::string code = cleaned(text);
    auto bytes = codeBytes(code);
    secureZero(code);
    if (!bytes) throw FormatError(kNotACode);
    ResolveRequest request;
    // The decoded bytes move into SecretBytes; the hash and path are then derived from that held
    // copy.
    request.code = SecretBytes(std::move(*bytes));
    request.lookupHash = lookupHash(request.code.view());
    request.path = "/v1/invite-codes/" + request.lookupHash;
    return request;
}

Invite ShortInviteService::openResolved(const Json& response, const ResolveRequest& request,
                                        std::string_view clientServer,
                                        const InviteParseOptions& options) {
    // Raised outside the try below, so a missing normaliser reaches the caller as a logic error
    // instead of the unresolvable message.
    if (!options.normalise)
        throw std::logic_error("ShortInviteService needs an address normaliser");
    try {
        const Json* v = member(response, "v");
        const std::string* nonceText = textMember(response, "nonce");
        const std::string* ciphertextText = textMember(response, "ciphertext");
        const Json* expiresAtValue = member(response, "expiresAt");
        // An absent or out-of-range expiry becomes none, which the next check rejects.
        const auto expiresAt =
            expiresAtValue == nullptr
                ? std::nullopt
                : jsonInteger(*expiresAtValue, -kMaxSafeInteger, kMaxSafeInteger);
        if (v == nullptr || !jsonInteger(*v, 1, 1) || nonceText == nullptr ||
            ciphertextText == nullptr || !expiresAt ||
            utf16Length(*ciphertextText) > kMaxShortInviteCiphertextLength) {
            throw FormatError(kUnresolvable);
        }
        const auto nonce = tryUnb64(*nonceText);
        const auto sealed = tryUnb64(*ciphertextText);
        // The nonce must be exactly kGcmNonceSize bytes and the sealed bytes must lie between 17
        // and 6144.
        if (!nonce || nonce->size() != kGcmNonceSize || !sealed ||
            sealed->size() < kMinShortInviteCiphertextBytes ||
            sealed->size() > kMaxShortInviteCiphertextBytes) {
            throw FormatError(kUnresolvable);
        }
        const SecretBytes key = encryptionKey(request.code.view());
        // The key is re-derived from the code and the associated data rebuilt from the client's
        // address and the lookup hash; any mismatch makes decryption raise, and the catch below
        // turns that into the unresolvable message.
        const SecretBytes plain(
            aesGcmDecrypt(key.view(), *nonce, *sealed,
                          asBytes(associatedData(clientServer, request.lookupHash))));
        std::string link = toText(plain.view());
        // The link copy is zeroed on every path: invalid UTF-8, a parse failure, or success.
        if (!isValidUtf8(link)) {
            secureZero(link);
            throw FormatError(kUnresolvable);
        }
        Invite invite;
        try {
            invite = Invite::parse(link, options);
        } catch (...) {
            secureZero(link);
            throw;
        }
        secureZero(link);
        // The parsed invite must name the client's own service and carry the same expiry the
        // service reported.
        if (invite.server != clientServer || invite.expiresAt != *expiresAt)
            throw FormatError(kUnresolvable);
        return invite;
    } catch (const std::exception&) {
        // Whatever went wrong (a bad answer, a failed decryption, a parse error, a mismatch), the
        // user can only ask for a new code.
        throw FormatError(kUnresolvable);
    }
}

// Prepare, POST, confirm, then return: when confirmation throws, the code never reaches the
// caller.
std::string ShortInviteService::create(const Invite& invite, const ShortInviteApi& api) {
    CreateRequest request = prepareCreate(invite, api.server);
    const Json response = translated(ShortInviteRequest::create, api, [&] {
        return api.request("POST", request.path, request.body);
    });
    confirmCreate(response, invite);
    return std::move(request.code);
}

Invite ShortInviteService::resolve(std::string_view text, const ShortInviteApi& api,
                                   const InviteParseOptions& options) {
    // Any format error in the pasted text surfaces here, before any request is sent.
    const ResolveRequest request = prepareResolve(text);
    const Json response = translated(ShortInviteRequest::resolve, api, [&] {
        return api.request("GET", request.path, std::nullopt);
    });
    return openResolved(response, request, api.server, options);
}

std::exception_ptr ShortInviteService::translateFailure(const std::exception_ptr& failure,
                                                        ShortInviteRequest request,
                                                        const ShortInviteApi& api) {
    // Returns the failure untouched when the API lacks either hook, when the failure carries no
    // service code, or when that code has no sentence.
    if (!failure || !api.errorCode || !api.withMessage) return failure;
    const auto code = api.errorCode(failure);
    if (!code) return failure;
    const auto message = shortInviteErrorMessage(request, *code);
    if (!message) return failure;
    return api.withMessage(failure, *message);
}

}  // namespace hushwren
