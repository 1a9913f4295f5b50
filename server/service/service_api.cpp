// Request dispatch: routing, authentication, rate limits, the client policy gate, the write quota
// and the error model shared by every endpoint.
#include "server/service/service_api.h"

#include <algorithm>

#include "core/base64.h"
#include "core/envelope.h"
#include "core/text.h"
#include "server/service/bounded_json.h"

namespace hushwren::server {
namespace {

// Milliseconds in a day; quotas count by day index t / kDayMs, which starts at midnight UTC.
constexpr std::int64_t kDayMs = 86400000;
// Upper bound on reusing a signed policy; signedPolicy also caps reuse at a quarter of the
// policy's lifetime.
constexpr std::int64_t kSignedPolicyReuseMs = 10000;

// Splits a path that starts with '/' into its segments, keeping empty ones: "/v1/groups/" gives
// "v1", "groups", "", and "/" gives one empty segment. The first character is skipped without
// being checked.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

ApiResponse jsonResponse(int status, const Json& body) {
    ApiResponse r;
    r.status = status;
    r.body = dumpJson(body);
    return r;
}

// A retryAfterSeconds in the error's extra data is mirrored as a Retry-After header, and throttled
// carries the error's throttle flag to the server.
ApiResponse errorResponse(const ApiError& error) {
    ApiResponse r = jsonResponse(error.status(), error.body());
    r.throttled = error.throttled();
    if (const auto retry = error.extra().find("retryAfterSeconds"); retry != error.extra().end()) {
        r.headers.emplace_back("Retry-After", std::to_string(retry->get<std::int64_t>()));
    }
    return r;
}

ApiError rateLimited(std::int64_t retryAfter) {
    return ApiError(429, "rate_limited", "Too many requests; slow down and try again shortly.",
                    Json{{"retryAfterSeconds", retryAfter}});
}

}  // namespace

namespace fields {

// Each field reader throws an invalidBody error naming the key and its limit when the field is
// absent, of the wrong type or too large. text returns a reference into body, valid only while
// body lives.
const std::string& text(const Json& body, const char* key, std::size_t maxBytes) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().size() > maxBytes) {
        throw invalidBody(std::string("\"") + key + "\" must be a text of at most " + std::to_string(maxBytes) +
                          " bytes.");
    }
    return it->get_ref<const std::string&>();
}

// jsonInteger decides whether the value is an integer within min..max; a missing key fails the
// same way.
std::int64_t integer(const Json& body, const char* key, std::int64_t min, std::int64_t max) {
    const auto it = body.find(key);
    const auto value = it == body.end() ? std::nullopt : jsonInteger(*it, min, max);
    if (!value) {
        throw invalidBody(std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
                          std::to_string(max) + ".");
    }
    return *value;
}

const Json& array(const Json& body, const char* key, std::size_t maxItems) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_array() || it->size() > maxItems) {
        throw invalidBody(std::string("\"") + key + "\" must be a list of at most " + std::to_string(maxItems) +
                          " entries.");
    }
    return *it;
}

// Returns the original string, not the decoded bytes, once it decodes to exactly size bytes.
const std::string& canonicalB64(const Json& body, const char* key, std::size_t size) {
    const auto it = body.find(key);
    if (it != body.end() && it->is_string()) {
        const auto bytes = unb64Canonical(it->get_ref<const std::string&>());
        if (bytes && bytes->size() == size) return it->get_ref<const std::string&>();
    }
    throw invalidBody(std::string("\"") + key + "\" must be base64url without padding of " + std::to_string(size) +
                      " bytes.");
}

}  // namespace fields

// The failed-auth limiter uses its per-minute rate as its burst too, so an address can fail that
// many times at once before its failures are throttled.
ServiceApi::ServiceApi(ServiceConfig config, Store& store, SocketHub& hub, const PolicyIssuer& issuer,
                       const CryptoService& crypto, Clock clock)
    : config_(std::move(config)),
      store_(store),
      hub_(hub),
      issuer_(issuer),
      crypto_(crypto),
      clock_(std::move(clock)),
      auth_(store),
      deviceLimiter_(config_.rateLimits.requestsPerMinute, config_.rateLimits.burst),
      failedAuthLimiter_(config_.rateLimits.failedAuthPerMinute, config_.rateLimits.failedAuthPerMinute) {}

const std::string& ServiceApi::signedPolicy() {
    // Signing on every call would let anyone spend the service's time for free; the policy only
    // changes with the configuration, so a recent signature is reused for a fraction of its life.
    const auto t = now();
    // Reuse lasts the smaller of 10 s and a quarter of the lifetime: a 20 s lifetime gives 5 s,
    // and a one-hour lifetime gives 10 s.
    const auto reuseMs = std::min<std::int64_t>(kSignedPolicyReuseMs, config_.policy.lifetimeSeconds * 1000 / 4);
    // A clock that went backwards, with t before the last signing, also forces a fresh signature.
    if (signedPolicy_.empty() || t < signedPolicyAt_ || t - signedPolicyAt_ >= reuseMs) {
        signedPolicy_ = dumpJson(issuer_.signPolicy(PolicyIssuer::policyAt(config_.policy, t)));
        signedPolicyAt_ = t;
    }
    return signedPolicy_;
}

// Clearing the cached policy makes the next /client-policy answer signed under the new settings.
// Sockets whose recorded headers fail the new policy are sent client_upgrade_required and closed.
void ServiceApi::reconfigure(const ServiceConfig& config) {
    config_ = config;
    signedPolicy_.clear();
    deviceLimiter_.configure(config_.rateLimits.requestsPerMinute, config_.rateLimits.burst);
    failedAuthLimiter_.configure(config_.rateLimits.failedAuthPerMinute, config_.rateLimits.failedAuthPerMinute);
    hub_.closeWhere(
        [&](const SocketPeer& p) { return !satisfiesPolicy(p.clientBuild, p.protocolVersion, p.privacyEpoch); },
        dumpJson(Json{{"type", "client_upgrade_required"}}));
}

// Called every minute by the upkeep timer. A mediaRetentionDays of 0 disables the media sweep, and
// otherwise the sweep runs at most once an hour (3,600,000 ms).
void ServiceApi::maintain() {
    const auto t = now();
    deviceLimiter_.prune(t);
    failedAuthLimiter_.prune(t);
    // Another instance may be removing the same rows: whoever waits too long leaves them to it,
    // without failing the requests that share the batch.
    try {
        StoreTransaction tx(store_);
        store_.pruneNonces(t);
        if (config_.mediaRetentionDays > 0 && t - lastMediaSweep_ >= 3600000) {
            store_.deleteMediaBefore(t - config_.mediaRetentionDays * kDayMs);
            lastMediaSweep_ = t;
        }
        tx.commit();
    } catch (const StoreConflict&) {
    }
}

// Every exception becomes a JSON error response. Database failures and every other unexpected
// exception share one generic 500, so their details never reach the client.
ApiResponse ServiceApi::handle(const ApiRequest& request) {
    try {
        return dispatch(request);
    } catch (const ApiError& error) {
        return errorResponse(error);
    } catch (const DatabaseError&) {
        return errorResponse(ApiError(500, "internal_error", "The service could not complete the request."));
    } catch (const std::exception&) {
        return errorResponse(ApiError(500, "internal_error", "The service could not complete the request."));
    }
}

// Authenticates the request, then applies the per-device rate limit, the policy gate and the
// device note, in that order. Only devices whose signature held draw on the per-device budget.
Caller ServiceApi::authenticate(const ApiRequest& request) {
    const auto t = now();
    Caller caller;
    try {
        const auto path = std::string_view(request.target);
        caller = auth_.authenticate({request.method, path, request.body, request.header, &request.verified}, t,
                                    config_.accessCode);
    } catch (ApiError& error) {
        // Every request is checked on its own, so a valid one is never refused for another
        // client's failures at the same address (many clients share one behind a NAT). Beyond the
        // address's failure budget, failures are answered late and end their connection, which
        // bounds the verifications an address can cost.
        if (!failedAuthLimiter_.allow(request.remoteAddress, t)) error.throttle();
        // A bare rethrow passes on the same error object, so the throttle flag just set reaches
        // handle and the server.
        throw;
    }
    if (!deviceLimiter_.allow(caller.deviceId, t)) throw rateLimited(deviceLimiter_.retryAfterSeconds(caller.deviceId, t));
    requirePolicy(caller);
    noteDevice(caller);
    return caller;
}

// A client passes when its build is at least the minimum and its protocol version and privacy
// epoch equal the configured ones exactly.
bool ServiceApi::satisfiesPolicy(std::int64_t clientBuild, std::int64_t protocolVersion,
                                 std::int64_t privacyEpoch) const {
    return clientBuild >= config_.policy.minClientBuild && protocolVersion == config_.policy.protocolVersion &&
           privacyEpoch == config_.policy.privacyEpoch;
}

void ServiceApi::requirePolicy(const Caller& c) const {
    // A client ahead of the service gets 400, since upgrading would not help it. With protocol 3
    // configured, a client at 4 gets unsupported_protocol and one at 2 gets
    // client_upgrade_required.
    if (c.protocolVersion > config_.policy.protocolVersion || c.privacyEpoch > config_.policy.privacyEpoch) {
        throw ApiError(400, "unsupported_protocol", "This service does not speak the client's newer protocol yet.");
    }
    if (!satisfiesPolicy(c.clientBuild, c.protocolVersion, c.privacyEpoch)) {
        throw ApiError(426, "client_upgrade_required", "This client version is no longer accepted; please update.",
                       Json{{"policy", PolicyIssuer::policyAt(config_.policy, now()).toJson()}});
    }
}

// Writes the device's headers only when they differ from those last noted for it in this process,
// so a device repeating the same headers costs one write.
void ServiceApi::noteDevice(const Caller& c) {
    const auto headers = std::make_tuple(c.clientBuild, c.protocolVersion, c.privacyEpoch);
    const auto it = knownHeaders_.find(c.deviceId);
    if (it != knownHeaders_.end() && it->second == headers) return;
    DeviceRow row;
    row.deviceId = c.deviceId;
    row.publicKey = c.publicKey;
    row.clientBuild = c.clientBuild;
    row.protocolVersion = c.protocolVersion;
    row.privacyEpoch = c.privacyEpoch;
    store_.noteDeviceHeaders(row);
    knownHeaders_[c.deviceId] = headers;
    // A batch that fails takes the write back, so what it remembered must go too.
    if (commit_) commit_->afterDurable({}, [this] { knownHeaders_.clear(); });
}

// Without group commit the frame goes out at once. With it, a slot is reserved on the peer now and
// later filled with the frame once the batch is durable, or with nothing if the batch fails.
void ServiceApi::sendWhenDurable(SocketPeer& peer, std::string frame) {
    if (!commit_) {
        peer.send(std::move(frame));
        return;
    }
    auto fill = peer.reserve();
    commit_->afterDurable([fill, frame = std::move(frame)]() mutable { fill(std::move(frame)); },
                          [fill] { fill(std::nullopt); });
}

// Socket frames draw on the same per-device budget as HTTP requests.
bool ServiceApi::allowSocketFrame(const std::string& deviceId) { return deviceLimiter_.allow(deviceId, now()); }

// Parses the body and verifies the request signature before the request reaches the service's
// thread; for a message post it also verifies the envelope signature by the same key. Only
// signatures that verified are listed, and signatureHolds later accepts them by exact match.
ReadAhead ServiceApi::readAhead(const ApiRequest& request, int maxJsonDepth) {
    ReadAhead ahead;
    if (!request.body.empty()) {
        auto parsed = parseBoundedJson(request.body, maxJsonDepth);
        if (parsed && parsed->is_object()) ahead.parsedBody = std::make_shared<const Json>(std::move(*parsed));
    }
    // No verified list is passed, so the signatures here are really verified.
    auto presented = RequestAuthenticator::presentedSignature({request.method, request.target, request.body, request.header});
    // An absent or failing signature leaves only the parsed body; authenticate later reports the
    // reason.
    if (!presented || !signatureHolds(nullptr, presented->key, presented->text, presented->signature)) return ahead;
    // POST /v1/groups/{groupId}/messages carries an envelope signed by the same device.
    const auto path = splitPath(request.target.substr(0, request.target.find('?')));
    if (ahead.parsedBody && request.method == "POST" && path.size() == 4 && path[0] == "v1" && path[1] == "groups" &&
        path[3] == "messages") {
        try {
            const Envelope envelope = Envelope::fromJson(*ahead.parsedBody);
            std::string text = envelope.signingText();
            Bytes signature = unb64(envelope.signature);
            if (signatureHolds(nullptr, presented->key, text, signature)) {
                ahead.verified.push_back({presented->key, std::move(text), std::move(signature)});
            }
        } catch (...) {
            // Left to the request's own handling, which says what is wrong with it.
        }
    }
    // The request's own signature goes last, after any envelope signature.
    ahead.verified.push_back(std::move(*presented));
    return ahead;
}

// Uses the body parsed ahead when there is one, which readAhead keeps only for objects; otherwise
// it parses now under the configured depth limit and refuses anything but an object.
Json ServiceApi::body(const Context& ctx) const {
    if (ctx.request.parsedBody) return *ctx.request.parsedBody;
    const auto parsed = parseBoundedJson(ctx.request.body, static_cast<int>(config_.limits.maxJsonDepth));
    if (!parsed || !parsed->is_object()) throw ApiError(400, "invalid_json", "The request body must be a JSON object.");
    return *parsed;
}

// Refuses a write when today's write count has reached its limit, or when the new media would push
// today's bytes past theirs; a limit of 0 disables that check. Nothing is recorded here, since
// chargeQuota does the recording.
void ServiceApi::requireQuota(const Caller& caller, std::int64_t mediaBytes) {
    const auto t = now();
    const auto day = t / kDayMs;
    const auto used = store_.usage(caller.deviceId, day);
    const auto& q = config_.quotas;
    const bool writesSpent = q.writesPerDevicePerDay > 0 && used.writes >= q.writesPerDevicePerDay;
    const bool mediaSpent = q.mediaBytesPerDevicePerDay > 0 && mediaBytes > 0 &&
                            used.mediaBytes + mediaBytes > q.mediaBytesPerDevicePerDay;
    if (writesSpent || mediaSpent) {
        // The wait runs to the next day boundary, rounded up and at least 1 s: at t = 86,399,500,
        // 500 ms before midnight, it gives (500 + 999) / 1000 = 1.
        const auto retryAfter = std::max<std::int64_t>(1, ((day + 1) * kDayMs - t + 999) / 1000);
        throw ApiError(503, "storage_quota_exceeded", "This device has used up today's write quota.",
                       Json{{"retryAfterSeconds", retryAfter}});
    }
}

void ServiceApi::chargeQuota(const Caller& caller, std::int64_t mediaBytes) {
    store_.addUsage(caller.deviceId, now() / kDayMs, 1, mediaBytes);
}

// Splits the target at the first '?', answers the two unauthenticated paths directly, and hands
// everything under /v1 to route with the "v1" segment removed.
ApiResponse ServiceApi::dispatch(const ApiRequest& request) {
    const auto question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    // A path longer than 512 bytes or not starting with '/' is a 404 before it is split.
    if (path.empty() || path.front() != '/' || path.size() > 512) throw notFound();

    if (path == "/health" || path == "/client-policy") {
        if (request.method != "GET") throw ApiError(405, "method_not_allowed", "Use GET for this path.");
        if (path == "/health") return jsonResponse(200, Json{{"ok", true}, {"version", 1}});
        return ApiResponse{200, signedPolicy(), {}};
    }

    // A path needs "v1" and at least one more segment, so "/v1" alone is a 404.
    auto segments = splitPath(path);
    if (segments.size() < 2 || segments.front() != "v1") throw notFound();
    // An empty segment, as from a doubled or trailing slash, is a 404 rather than a match.
    for (const auto& s : segments) {
        if (s.empty()) throw notFound();
    }
    segments.erase(segments.begin());

    Context ctx{request, {}, 0, std::move(segments), query};
    return jsonResponse(200, route(ctx));
}

Json ServiceApi::route(Context& ctx) {
    const auto& p = ctx.path;
    const auto& m = ctx.request.method;
    const auto n = p.size();

    // Resolves the endpoint first (so an unknown path is a plain 404), then authenticates.
    std::function<Json()> endpoint;
    const char* allowed = nullptr;
    // allowed records that the path has some method, so a known path with the wrong method gives
    // 405 and an unknown path gives 404. endpoint is set only when the method matches.
    auto on = [&](const char* method, std::function<Json()> fn) {
        allowed = allowed ? allowed : method;
        if (m == method) endpoint = std::move(fn);
    };
    if (n == 1 && p[0] == "devices") {
        on("POST", [&] { return enrollDevice(ctx); });
    } else if (n == 1 && p[0] == "ice") {
        on("POST", [&] { return iceConfiguration(ctx); });
    } else if (n == 2 && p[0] == "invite-codes") {
        on("GET", [&] { return resolveShortCode(ctx, p[1]); });
    } else if (n >= 1 && p[0] == "groups") {
        if (n == 1) {
            on("GET", [&] { return listGroups(ctx); });
            on("POST", [&] { return createGroup(ctx); });
        } else if (n == 2) {
            on("GET", [&] { return readGroup(ctx, p[1]); });
        } else if (n == 3) {
            const auto& g = p[1];
            const auto& what = p[2];
            if (what == "join") on("POST", [&] { return joinGroup(ctx, g); });
            if (what == "leave") on("POST", [&] { return leaveGroup(ctx, g); });
            if (what == "ack") on("POST", [&] { return acknowledge(ctx, g); });
            if (what == "rekey") on("POST", [&] { return rekey(ctx, g); });
            if (what == "participation") on("GET", [&] { return participation(ctx, g); });
            if (what == "invites") on("POST", [&] { return createInvite(ctx, g); });
            if (what == "messages") {
                on("GET", [&] { return readMessages(ctx, g); });
                on("POST", [&] { return postMessage(ctx, g); });
            }
            if (what == "keys") {
                on("GET", [&] { return readKeys(ctx, g); });
                on("POST", [&] { return storeKeys(ctx, g); });
            }
            // These paths are served only as WebSocket upgrades through authorizeSocket; plain
            // HTTP is refused before authentication.
            if (what == "watch" || what == "socket") {
                throw ApiError(400, "websocket_required", "This path only accepts a WebSocket upgrade.");
            }
        } else if (n == 4 && p[2] == "invites") {
            on("DELETE", [&] { return revokeInvite(ctx, p[1], p[3]); });
        } else if (n == 4 && p[2] == "media") {
            on("PUT", [&] { return putMedia(ctx, p[1], p[3]); });
            on("GET", [&] { return getMedia(ctx, p[1], p[3]); });
        } else if (n == 5 && p[2] == "invites" && p[4] == "short") {
            on("POST", [&] { return storeShortCode(ctx, p[1], p[3]); });
        }
    }
    if (!allowed) throw notFound();
    if (!endpoint) throw ApiError(405, "method_not_allowed", "This method is not allowed for this path.");

    // Authentication runs only after an endpoint matched and only once per request; every retry
    // below reuses the caller.
    ctx.caller = authenticate(ctx.request);
    ctx.now = now();
    // On a database that several instances share, the request may collide with another instance:
    // a key it was about to take was taken meanwhile (the same group or short code created through
    // both at once), or a lock it waits for is held by a batch that may in turn wait for this one's.
    // Everything the request wrote was rolled back; the batch so far is committed, which releases
    // its locks, and the request runs again in the next one, then seeing the other change and
    // giving the answer it calls for (the same group again, or the conflict).
    constexpr int kAttempts = 20;
    // At most 20 attempts; the twentieth conflict is rethrown to handle.
    for (int attempt = 1;; ++attempt) {
        try {
            return endpoint();
        } catch (const StoreConflict&) {
            if (attempt == kAttempts) throw;
            if (commit_) commit_->restart();
            // The retry sees the current time rather than the first attempt's.
            ctx.now = now();
        }
    }
}

// Accepts an upgrade only for /v1/groups/{groupId}/watch or /socket with no query, by GET, from an
// authenticated caller who is a member of the group. Failures come back as a response rather than
// an exception, so the server can answer the upgrade request.
std::variant<SocketGrant, ApiResponse> ServiceApi::authorizeSocket(const ApiRequest& request) {
    try {
        const std::string& target = request.target;
        if (target.find('?') != std::string::npos) throw notFound();
        auto segments = splitPath(target);
        if (segments.size() != 4 || segments[0] != "v1" || segments[1] != "groups" ||
            (segments[3] != "watch" && segments[3] != "socket")) {
            throw notFound();
        }
        if (request.method != "GET") throw ApiError(405, "method_not_allowed", "Use GET to open a socket.");
        SocketGrant grant;
        grant.caller = authenticate(request);
        grant.groupId = segments[2];
        grant.kind = segments[3] == "watch" ? SocketKind::watch : SocketKind::signaling;
        const auto group = requireGroup(grant.groupId);
        requireMember(group, grant.caller.deviceId);
        return grant;
    } catch (const ApiError& error) {
        return errorResponse(error);
    } catch (const std::exception&) {
        return errorResponse(ApiError(500, "internal_error", "The service could not complete the request."));
    }
}

}  // namespace hushwren::server
