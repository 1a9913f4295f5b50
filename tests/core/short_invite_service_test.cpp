// Short invite codes against an in-memory stand-in for the service: the code check, the derived
// values, create/resolve round trips, every refusal of a resolved answer and the translation of
// the service's error codes.
#include "core/short_invite_service.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base64.h"
#include "core/errors.h"
#include "core/primitives.h"
#include "test_util.h"

namespace hushwren {
namespace {

using test::hex;

// The fake service always answers expiresAt as kNow + 86400000, the same value sampleInvite uses.
// The invite and the answer therefore agree unless a test changes one of them.
constexpr std::int64_t kNow = 1700000000000;
constexpr const char* kServer = "https://chat.example";

using test::expectError;

std::string normalise(std::string_view address) {
    if (address.substr(0, 8) != "https://") throw FormatError("服务地址无效");
    return std::string(address);
}

// kNow is the time invites are judged against. An invite whose expiresAt equals kNow is refused
// below.
const InviteParseOptions kOptions{normalise, "", kNow};

// The versions and epochs differ from the defaults, so a round trip shows they are carried rather
// than filled in.
Invite sampleInvite() {
    Invite invite;
    invite.server = kServer;
    invite.groupId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    invite.name = "周末读书会";
    invite.inviteId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    invite.secret = b64(Bytes(32, 0x11));
    invite.groupKey = b64(Bytes(32, 0x22));
    invite.expiresAt = kNow + 86400000;
    invite.keyEpoch = 3;
    invite.protocolVersion = 2;
    invite.privacyEpoch = 2;
    invite.minClientBuild = 12;
    return invite;
}

// A service error as the API client raises it: a message and the service's code.
struct FakeServiceError : std::runtime_error {
    FakeServiceError(const std::string& message, std::string code)
        : std::runtime_error(message), code(std::move(code)) {}
    std::string code;
};

// Stores sealed invites under their lookup hash, as the service does.
struct FakeService {
    // Keyed by the lookupHash taken from each POST body. A GET finds its entry by the hash at the
    // end of its path.
    std::map<std::string, Json> stored;
    std::vector<std::string> requests;  // method and path of each request
    // When set, the POST still stores the body but answers with this value, which lets tests feed
    // create a bad confirmation.
    std::optional<Json> createAnswer;   // replaces the normal answer to the POST

    // The request lambda captures this, so the FakeService must outlive every ShortInviteApi it
    // hands out.
    ShortInviteApi api(std::string server = kServer) {
        ShortInviteApi api;
        api.server = std::move(server);
        api.request = [this](const std::string& method, const std::string& path,
                             const std::optional<Json>& body) {
            requests.push_back(method + " " + path);
            if (method == "POST") {
                const Json answer = {{"v", 1}, {"expiresAt", kNow + 86400000}};
                // Stores the whole body, lookupHash included. The GET branch removes that key
                // again before answering.
                stored[(*body)["lookupHash"].get<std::string>()] = *body;
                return createAnswer ? *createAnswer : answer;
            }
            // The hash is whatever follows the fixed path prefix. An unknown hash raises
            // not_found, as the real service would report it.
            const std::string hash = path.substr(std::string("/v1/invite-codes/").size());
            if (!stored.count(hash)) throw FakeServiceError("请求失败", "not_found");
            Json answer = stored[hash];
            answer.erase("lookupHash");
            answer["expiresAt"] = kNow + 86400000;
            return answer;
        };
        // Rethrows the failure to inspect its type. Only a FakeServiceError yields a code; every
        // other failure yields none.
        api.errorCode = [](const std::exception_ptr& failure) -> std::optional<std::string> {
            try {
                std::rethrow_exception(failure);
            } catch (const FakeServiceError& e) {
                return e.code;
            } catch (...) {
                return std::nullopt;
            }
        };
        // Rebuilds a service error with the new message but the same code. Any other failure is
        // returned untouched, which is what lets translated messages reach the caller.
        api.withMessage = [](const std::exception_ptr& failure, const std::string& message) {
            try {
                std::rethrow_exception(failure);
            } catch (const FakeServiceError& e) {
                return std::make_exception_ptr(FakeServiceError(message, e.code));
            } catch (...) {
                return failure;
            }
        };
        return api;
    }
};

// A code is 16 bytes in unpadded base64url, which gives 22 characters and 132 bits. The last
// character's low 4 bits are therefore unused and must be zero: 'w' is index 48 with those bits
// clear, while 'x' is 49 and sets one. Blanks of any kind, U+3000 included, are ignored. Padding,
// '+', and lengths of 21 or 23 are refused.
TEST(ShortInviteServiceTest, RecognisesOnlyCanonicalCodes) {
    const std::string code = b64(hex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_EQ(code, "AAECAwQFBgcICQoLDA0ODw");
    struct Case {
        std::string text;
        bool isCode;
    } cases[] = {
        {code, true},
        {" AAEC AwQF\nBgcI\u3000CQoLDA0ODw \t", true},
        {"__--__--__--__--__--_w", true},
        {"AAECAwQFBgcICQoLDA0ODx", false},  // non-zero unused bits
        {code.substr(0, 21), false},
        {code + "A", false},
        {code + "==", false},
        {"AAECAwQFBgcICQoLDA0OD+", false},
        {"AAECAwQFBgcICQoLDA0OD=", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortInviteService::isCode(c.text), c.isCode) << c.text;
    }
}

// Each derived value is pinned to a fixed output, so any change to how the code is hashed or keyed
// breaks this test. The associated data is a label, the server and the lookup hash, joined by
// newlines.
TEST(ShortInviteServiceTest, DerivedValues) {
    const Bytes code = hex("000102030405060708090a0b0c0d0e0f");
    const std::string lookup = ShortInviteService::lookupHash(code);
    EXPECT_EQ(lookup, "93362d992f944ea4e243cd9e15fe1080372468e50cae525d219b48ec5af81256");
    EXPECT_EQ(ShortInviteService::encryptionKey(code).bytes(),
              hex("222340a8a3f9d375a3b3755350fc122ad2184bfd139409b13ec769c269379280"));
    EXPECT_EQ(ShortInviteService::associatedData(kServer, lookup),
              "cedar-harbor-short-invite-v1\nhttps://chat.example\n" + lookup);
}

TEST(ShortInviteServiceTest, CreateThenResolve) {
    FakeService service;
    const Invite invite = sampleInvite();
    // create must make exactly one request, a POST naming both the group and the invite.
    const std::string code = ShortInviteService::create(invite, service.api());
    ASSERT_TRUE(ShortInviteService::isCode(code));
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0],
              "POST /v1/groups/" + invite.groupId + "/invites/" + invite.inviteId + "/short");

    // The body: exactly these keys, and a ciphertext of the link that only the code opens.
    const Json& body = service.stored.begin()->second;
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "lookupHash", "nonce", "ciphertext"}));
    const Bytes codeBytes = unb64(code);
    const std::string lookup = body["lookupHash"].get<std::string>();
    EXPECT_EQ(lookup, ShortInviteService::lookupHash(codeBytes));
    // Decrypting with values derived only from the code and the server must give back the encoded
    // invite. This shows the body holds nothing that opens the ciphertext without the code.
    const Bytes plain = aesGcmDecrypt(ShortInviteService::encryptionKey(codeBytes).view(),
                                      unb64(body["nonce"].get<std::string>()),
                                      unb64(body["ciphertext"].get<std::string>()),
                                      asBytes(ShortInviteService::associatedData(kServer, lookup)));
    EXPECT_EQ(toText(plain), invite.encode());

    // Cleaned of white space, the code resolves to the same invite.
    const std::string spaced = " " + code.substr(0, 11) + " \n" + code.substr(11) + " ";
    EXPECT_EQ(ShortInviteService::resolve(spaced, service.api(), kOptions), invite);
    EXPECT_EQ(service.requests.back(), "GET /v1/invite-codes/" + lookup);
    // A second create for the same invite gives a different code, so codes are not derived from
    // the invite.
    EXPECT_NE(ShortInviteService::create(invite, service.api()), code);
}

TEST(ShortInviteServiceTest, CreateRefusals) {
    FakeService service;
    // The api's server differs from the invite's. create refuses with StateError before making any
    // request, as the empty request list confirms.
    expectError<StateError>(
        [&] {
            (void)ShortInviteService::create(sampleInvite(), service.api("https://other.example"));
        },
        "邀请码与当前服务不一致");
    EXPECT_TRUE(service.requests.empty());

    // The answers have an expiry off by one, version 2, no expiry, and an expiry given as a
    // string. Each one must be refused even though the fake has already stored the body.
    for (const Json& answer : {Json{{"v", 1}, {"expiresAt", kNow + 86400001}},
                               Json{{"v", 2}, {"expiresAt", kNow + 86400000}}, Json{{"v", 1}},
                               Json{{"v", 1}, {"expiresAt", "1700086400000"}}}) {
        SCOPED_TRACE(answer.dump());
        service.createAnswer = answer;
        expectError<FormatError>(
            [&] { (void)ShortInviteService::create(sampleInvite(), service.api()); },
            "无法确认短邀请码，请重试");
    }
}

TEST(ShortInviteServiceTest, ResolveRefusesAnythingItCannotOpen) {
    FakeService service;
    // A non-canonical code is no code at all, and no request is made for it.
    for (const char* text : {"AAECAwQFBgcICQoLDA0ODx", "not a code", "vellamor://join#abc"}) {
        expectError<FormatError>(
            [&] { (void)ShortInviteService::resolve(text, service.api(), kOptions); },
            "请输入有效的邀请码");
    }
    EXPECT_TRUE(service.requests.empty());

    const std::string code = ShortInviteService::create(sampleInvite(), service.api());
    const std::string hash = ShortInviteService::lookupHash(unb64(code));
    const Json good = service.stored[hash];
    // Seals any link for this code, bound to any address.
    auto sealedFor = [&](const std::string& link, const std::string& boundServer) {
        const Bytes codeBytes = unb64(code);
        const Bytes nonce(12, 7);
        Json body = good;
        body["nonce"] = b64(nonce);
        body["ciphertext"] = b64(
            aesGcmEncrypt(ShortInviteService::encryptionKey(codeBytes).view(), nonce, asBytes(link),
                          asBytes(ShortInviteService::associatedData(boundServer, hash))));
        return body;
    };
    Invite elsewhere = sampleInvite();
    elsewhere.server = "https://other.example";
    Invite expired = sampleInvite();
    expired.expiresAt = kNow;
    Invite later = sampleInvite();
    later.expiresAt += 1;
    std::string tampered = good["ciphertext"].get<std::string>();
    // Swaps one character between two base64 letters, so the text still decodes but the ciphertext
    // no longer authenticates.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        Json stored;
        // Defaults to the address the body was sealed for. The first case shows that even a
        // different port on the same host is refused.
        std::string clientServer = kServer;
    } cases[] = {
        {"another client address", good, "https://chat.example:444"},
        {"tampered ciphertext",
         [&] {
             Json j = good;
             j["ciphertext"] = tampered;
             return j;
         }()},
        {"version 2",
         [&] {
             Json j = good;
             j["v"] = 2;
             return j;
         }()},
        {"no nonce",
         [&] {
             Json j = good;
             j.erase("nonce");
             return j;
         }()},
        {"nonce of 11 bytes",
         [&] {
             Json j = good;
             j["nonce"] = b64(Bytes(11));
             return j;
         }()},
        {"ciphertext of 16 bytes",
         [&] {
             Json j = good;
             j["ciphertext"] = b64(Bytes(16));
             return j;
         }()},
        {"ciphertext of 6145 bytes",
         [&] {
             Json j = good;
             j["ciphertext"] = b64(Bytes(6145));
             return j;
         }()},
        {"ciphertext text too long",
         [&] {
             Json j = good;
             j["ciphertext"] = std::string(8193, 'A');
             return j;
         }()},
        {"ciphertext not base64",
         [&] {
             Json j = good;
             j["ciphertext"] = "!!!!";
             return j;
         }()},
        {"sealed invite for another service", sealedFor(elsewhere.encode(), kServer)},
        {"sealed invite with another expiry", sealedFor(later.encode(), kServer)},
        {"sealed invite already expired", sealedFor(expired.encode(), kServer)},
        {"sealed text that is no invite", sealedFor("hello", kServer)},
        {"sealed text that is not UTF-8", sealedFor("\xff\xfe", kServer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the stored entry under the same hash and then resolves the same
        // code.
        service.stored[hash] = c.stored;
        expectError<FormatError>(
            [&] { (void)ShortInviteService::resolve(code, service.api(c.clientServer), kOptions); },
            "邀请码无效或已过期，请重新获取");
    }
    // The answer's expiry must match the sealed invite's.
    service.stored[hash] = good;
    // prepareResolve and openResolved split resolve around the request. This lets the answer be
    // edited directly: a one-unit expiry mismatch is refused, and the matching expiry opens to the
    // sample invite.
    const auto request = ShortInviteService::prepareResolve(code);
    Json answer = good;
    answer["expiresAt"] = kNow + 86400001;
    expectError<FormatError>(
        [&] { (void)ShortInviteService::openResolved(answer, request, kServer, kOptions); },
        "邀请码无效或已过期，请重新获取");
    answer["expiresAt"] = kNow + 86400000;
    EXPECT_EQ(ShortInviteService::openResolved(answer, request, kServer, kOptions), sampleInvite());
}

// The same service code can translate differently for create and resolve, as not_found does. Codes
// without a translation keep the original message, and the code itself always passes through
// unchanged.
TEST(ShortInviteServiceTest, TranslatesServiceErrors) {
    struct Case {
        ShortInviteRequest request;
        const char* code;
        const char* message;  // the message seen by the caller
    } cases[] = {
        {ShortInviteRequest::create, "invite_unavailable", "邀请码已失效，请重新获取"},
        {ShortInviteRequest::resolve, "invite_unavailable", "邀请码已失效，请重新获取"},
        {ShortInviteRequest::resolve, "not_found", "邀请码无效，请确认连接的服务或重新获取"},
        {ShortInviteRequest::create, "not_found", "当前服务尚未支持短邀请码"},
        {ShortInviteRequest::create, "rate_limited", "操作过于频繁，请稍后重试"},
        {ShortInviteRequest::resolve, "rate_limited", "操作过于频繁，请稍后重试"},
        {ShortInviteRequest::create, "invite_code_conflict", "请重新生成邀请码"},
        {ShortInviteRequest::resolve, "invite_code_conflict", "请重新生成邀请码"},
        {ShortInviteRequest::create, "forbidden", "原来的消息"},
        {ShortInviteRequest::resolve, "request_failed", "原来的消息"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) +
                     (c.request == ShortInviteRequest::create ? " on POST" : " on GET"));
        FakeService service;
        ShortInviteApi api = service.api();
        api.request = [&](const std::string&, const std::string&,
                          const std::optional<Json>&) -> Json {
            throw FakeServiceError("原来的消息", c.code);
        };
        try {
            if (c.request == ShortInviteRequest::create) {
                (void)ShortInviteService::create(sampleInvite(), api);
            } else {
                (void)ShortInviteService::resolve("AAECAwQFBgcICQoLDA0ODw", api, kOptions);
            }
            // Only FakeServiceError is caught. Any other exception escapes and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const FakeServiceError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.code, c.code);
        }
    }
    // Failures that are not service errors pass unchanged.
    FakeService service;
    ShortInviteApi api = service.api();
    // The message text equals a known code, but errorCode gives no code for a plain runtime_error.
    // The error must therefore pass through untranslated.
    api.request = [](const std::string&, const std::string&, const std::optional<Json>&) -> Json {
        throw std::runtime_error("not_found");
    };
    expectError<std::runtime_error>([&] { (void)ShortInviteService::create(sampleInvite(), api); },
                                    "not_found");
}

}  // namespace
}  // namespace hushwren
