// Short invite codes: 16 random bytes written as 22 base64url characters. The service keeps, under
// a hash of the code, an AES-256-GCM sealed copy of the invite link bound to its own address; it
// can neither read the invite nor derive the code. create() and resolve() run the two requests
// through an injected request function, so the chat engine plugs in its service client; the
// steps around the requests are public too, for callers that must wait between them.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/identity.h"
#include "core/invite.h"
#include "core/json.h"

namespace hushwren {

// The two requests of short codes; the same service error code means different things on each.
enum class ShortInviteRequest {
    create,   // POST /v1/groups/{groupId}/invites/{inviteId}/short
    resolve,  // GET /v1/invite-codes/{lookupHash}
};

// The user sentence that replaces a service error of a short-code request, none when the error
// passes unchanged.
std::optional<std::string> shortInviteErrorMessage(ShortInviteRequest request,
                                                   std::string_view code);

// What the short-code operations need from the service client.
struct ShortInviteApi {
    // Sends one signed request (method, path, JSON body or none) and returns the decoded JSON
    // object of the answer, or raises.
    using Request = std::function<Json(const std::string& method, const std::string& path,
                                       const std::optional<Json>& body)>;

    std::string server;  // the client's normalised service address
    Request request;
    // The service error code that a failed request carries; none for failures of any other kind.
    std::function<std::optional<std::string>(const std::exception_ptr& failure)> errorCode;
    // The same service error (code and status kept) with another message.
    std::function<std::exception_ptr(const std::exception_ptr& failure, const std::string& message)>
        withMessage;
};

class ShortInviteService {
public:
    static constexpr std::size_t kCodeBytes = 16;
    static constexpr std::size_t kCodeLength = 22;

    // Trims, drops every white-space character, then requires exactly 22 base64url characters
    // that decode to 16 bytes and re-encode to the same text.
    static bool isCode(std::string_view text);

    // 64 lower-case hexadecimal digits of SHA-256("cedar-harbor-short-invite-v1:lookup\n" + code).
    static std::string lookupHash(ByteView code);
    // HKDF-SHA256 of the code, no salt, info "cedar-harbor-short-invite-v1:encryption", 32 bytes.
    static SecretBytes encryptionKey(ByteView code);
    // "cedar-harbor-short-invite-v1" "\n" server "\n" lookup hash.
    static std::string associatedData(std::string_view server, std::string_view lookupHash);

    // Creating: draw a code and seal the invite for the client's address.
    struct CreateRequest {
        std::string code;  // the short code to hand out once the service has confirmed it
        std::string path;
        Json body;
    };
    static CreateRequest prepareCreate(const Invite& invite, std::string_view clientServer);
    // The answer must carry "v" 1 and the invite's own "expiresAt".
    static void confirmCreate(const Json& response, const Invite& invite);

    // Resolving: the cleaned code and the lookup path.
    struct ResolveRequest {
        SecretBytes code;
        std::string lookupHash;
        std::string path;
    };
    static ResolveRequest prepareResolve(std::string_view text);
    // Checks and opens the service's answer; every failure gives one message.
    static Invite openResolved(const Json& response, const ResolveRequest& request,
                               std::string_view clientServer, const InviteParseOptions& options);

    // The whole operations, with the service's error codes translated.
    static std::string create(const Invite& invite, const ShortInviteApi& api);
    static Invite resolve(std::string_view text, const ShortInviteApi& api,
                          const InviteParseOptions& options);

    // The failure as the caller should see it: a translated service error, or the failure itself.
    static std::exception_ptr translateFailure(const std::exception_ptr& failure,
                                               ShortInviteRequest request,
                                               const ShortInviteApi& api);
};

inline constexpr std::size_t kMaxShortInviteCiphertextLength = 8192;  // characters of the text
inline constexpr std::size_t kMinShortInviteCiphertextBytes = 17;
inline constexpr std::size_t kMaxShortInviteCiphertextBytes = 6144;

}  // namespace hushwren
