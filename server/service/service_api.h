// The service's request handling, independent of the transport: it takes a request (method, target,
// headers, body), authenticates it, applies the rate limit, the client policy and the write quota,
// dispatches it to the endpoint and returns the status and JSON answer. Endpoints live in their own
// files (groups, messages, keys, invites, media, devices); sockets use the same object to authorise
// their upgrade and to read a caller's group state. Runs on the single event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/json.h"
#include "core/member.h"
#include "server/service/api_error.h"
#include "server/service/config.h"
#include "server/service/group_commit.h"
#include "server/service/policy_issuer.h"
#include "server/service/rate_limiter.h"
#include "server/service/request_auth.h"
#include "server/service/socket_hub.h"
#include "server/service/store.h"

namespace hushwren::server {

struct ApiRequest {
    std::string method;
    std::string target;
    std::string body;
    std::string remoteAddress;
    std::function<std::optional<std::string_view>(std::string_view)> header;  // by lower-case name
    VerifiedSignatures verified;  // found valid ahead, off the service's thread (see readAhead)
    std::shared_ptr<const Json> parsedBody;  // the body read ahead there, when it is a JSON object
};

// What the helper threads find out about a request before the service's thread handles it.
struct ReadAhead {
    VerifiedSignatures verified;
    std::shared_ptr<const Json> parsedBody;
};

struct ApiResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool throttled = false;  // answer after a delay and close the connection
};

struct SocketGrant {
    SocketKind kind = SocketKind::watch;
    std::string groupId;
    Caller caller;
};

class ServiceApi {
public:
    using Clock = std::function<std::int64_t()>;

    ServiceApi(ServiceConfig config, Store& store, SocketHub& hub, const PolicyIssuer& issuer,
               const CryptoService& crypto, Clock clock);

    ApiResponse handle(const ApiRequest& request);
    // The request's own signature and, for a message post, its envelope's, when they verify, and
    // its body when it is a JSON object: found on another thread ahead of `handle`, which then
    // need not check or parse them again. Touches no state; JSON bodies are read no deeper than
    // `maxJsonDepth`.
    static ReadAhead readAhead(const ApiRequest& request, int maxJsonDepth);
    // Authorises a WebSocket upgrade of the watch or signaling path: a grant, or the refusal to send.
    std::variant<SocketGrant, ApiResponse> authorizeSocket(const ApiRequest& request);

    // For sockets: the caller's group summary with presence; raises ApiError when not a member.
    [[nodiscard]] Json groupSummaryFor(const std::string& groupId, const std::string& deviceId);
    [[nodiscard]] bool isActiveMember(const std::string& groupId, const std::string& deviceId);
    // Whether headers of this build satisfy the policy in force.
    [[nodiscard]] bool satisfiesPolicy(std::int64_t clientBuild, std::int64_t protocolVersion,
                                       std::int64_t privacyEpoch) const;
    // A rate-limit token for socket traffic of a device.
    bool allowSocketFrame(const std::string& deviceId);

    [[nodiscard]] const ServiceConfig& config() const { return config_; }
    // Applies a re-read configuration (policy, limits, quotas, ICE); sockets whose client no longer
    // satisfies the policy are told and closed.
    void reconfigure(const ServiceConfig& config);
    // Periodic upkeep: expired nonces, idle rate buckets, media past retention.
    void maintain();
    [[nodiscard]] std::int64_t now() const { return clock_(); }
    // With group commit, signals to open sockets wait until the changes they announce are committed,
    // and whatever shows stored content waits until it is on disk; without it, both happen at once.
    void useGroupCommit(GroupCommit& commit) { commit_ = &commit; }
    // Sends a frame made from what the database holds now, once that is on disk; frames sent to the
    // socket meanwhile keep their place behind it. When that fails, the socket is cut off.
    void sendWhenDurable(SocketPeer& peer, std::string frame);

private:
    struct Context {
        const ApiRequest& request;
        Caller caller;
        std::int64_t now = 0;
        std::vector<std::string> path;  // segments after "/v1"
        std::string query;
    };

    ApiResponse dispatch(const ApiRequest& request);
    // For signals that only ask sockets to read again.
    void afterCommit(std::function<void()> action) {
        if (commit_) {
            commit_->afterCommit(std::move(action));
        } else {
            action();
        }
    }
    // For what tells sockets a stored outcome (a membership that ended).
    void afterDurable(std::function<void()> action) {
        if (commit_) {
            commit_->afterDurable(std::move(action));
        } else {
            action();
        }
    }
    // The signed client policy in force, as answer text.
    const std::string& signedPolicy();
    Json route(Context& ctx);
    Caller authenticate(const ApiRequest& request);
    void requirePolicy(const Caller& caller) const;
    void noteDevice(const Caller& caller);
    [[nodiscard]] Json body(const Context& ctx) const;

    // Write quota of the caller for today: raises 503 storage_quota_exceeded when spent.
    void requireQuota(const Caller& caller, std::int64_t mediaBytes = 0);
    void chargeQuota(const Caller& caller, std::int64_t mediaBytes = 0);

    // Groups and membership helpers.
    // With `forUpdate`, inside a transaction: the group is held until that transaction ends, so
    // that changes to it through other service instances wait their turn.
    GroupRow requireGroup(const std::string& groupId, bool forUpdate = false);
    MembershipRow requireMember(const GroupRow& group, const std::string& deviceId);
    [[nodiscard]] Json summary(const GroupRow& group, const MembershipRow& membership) const;
    [[nodiscard]] bool eligibleForKeys(const GroupRow& group, const DeviceRow& device) const;

    // Endpoints (one file per concept).
    Json createGroup(Context& ctx);
    Json listGroups(Context& ctx);
    Json readGroup(Context& ctx, const std::string& groupId);
    Json joinGroup(Context& ctx, const std::string& groupId);
    Json leaveGroup(Context& ctx, const std::string& groupId);
    Json postMessage(Context& ctx, const std::string& groupId);
    Json readMessages(Context& ctx, const std::string& groupId);
    Json acknowledge(Context& ctx, const std::string& groupId);
    Json readKeys(Context& ctx, const std::string& groupId);
    Json storeKeys(Context& ctx, const std::string& groupId);
    Json rekey(Context& ctx, const std::string& groupId);
    Json participation(Context& ctx, const std::string& groupId);
    Json createInvite(Context& ctx, const std::string& groupId);
    Json revokeInvite(Context& ctx, const std::string& groupId, const std::string& inviteId);
    Json storeShortCode(Context& ctx, const std::string& groupId, const std::string& inviteId);
    Json resolveShortCode(Context& ctx, const std::string& lookupHash);
    Json putMedia(Context& ctx, const std::string& groupId, const std::string& mediaId);
    Json getMedia(Context& ctx, const std::string& groupId, const std::string& mediaId);
    Json enrollDevice(Context& ctx);
    Json iceConfiguration(Context& ctx);

    // Checks one wrapped key of the group for an epoch, signed by the owner; returns its recipient.
    std::string checkWrappedKey(const GroupRow& group, const std::string& ownerPublicKey, const Json& wrapped,
                                std::int64_t keyEpoch);
    // The owner's wrapped keys of an epoch, each checked, for distinct active members whose
    // enrolled encryption key they name.
    struct KeyGrants {
        std::map<std::string, MemberView> members;  // the group's active members by device ID
        std::vector<std::pair<std::string, const Json*>> accepted;  // recipient, wrapped key
        std::set<std::string> recipients;
    };
    KeyGrants checkKeyGrants(const GroupRow& group, const std::string& ownerPublicKey, const Json& wrappedKeys,
                             std::int64_t keyEpoch);
    // Stores the accepted wrapped keys and raises each recipient's granted epoch to `keyEpoch`.
    void storeKeyGrants(const std::string& groupId, const KeyGrants& grants, std::int64_t keyEpoch);
    // A device as the member lists and the key eligibility rule see it.
    static Member memberOf(const DeviceRow& device, std::int64_t grantedKeyEpoch = 0);

    ServiceConfig config_;
    Store& store_;
    SocketHub& hub_;
    const PolicyIssuer& issuer_;
    const CryptoService& crypto_;
    Clock clock_;
    GroupCommit* commit_ = nullptr;
    RequestAuthenticator auth_;
    RateLimiter deviceLimiter_;
    RateLimiter failedAuthLimiter_;
    std::int64_t lastMediaSweep_ = 0;
    std::string signedPolicy_;  // empty: none yet, or the configuration changed
    std::int64_t signedPolicyAt_ = 0;
    std::int64_t lastStoredAt_ = 0;
    // Compatibility headers last recorded per device, to spare a database write per request.
    std::unordered_map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t>> knownHeaders_;
};

// Shared by the endpoint files: readers of request fields that raise 400 with the key's name.
namespace fields {
const std::string& text(const Json& body, const char* key, std::size_t maxBytes);
std::int64_t integer(const Json& body, const char* key, std::int64_t min, std::int64_t max);
const Json& array(const Json& body, const char* key, std::size_t maxItems);
// A base64url text that decodes canonically to exactly `size` bytes.
const std::string& canonicalB64(const Json& body, const char* key, std::size_t size);
}  // namespace fields

}  // namespace hushwren::server
