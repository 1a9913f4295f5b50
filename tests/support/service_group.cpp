/*
 * Builds a two-device group on a running service through the desktop ApiClient. Each member gets
 * its own client, and both enrol with their encryption public key. The owner then creates a group
 * under a fresh UUID and posts a single-use invite that carries only the SHA-256 hash of a random
 * secret. The member joins by presenting that secret. Every request is driven to completion by
 * await before the next one starts, so this enrol, create, invite, join order holds, and the local
 * Group record is filled in only after the join.
 */
#include "tests/support/service_group.h"

#include <chrono>

#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"
#include "services/connection/server_address.h"
#include "services/connection/transport_selection.h"
#include "tests/support/await_task.h"

namespace hushwren::testing {
namespace {

// Wall-clock milliseconds since the Unix epoch; the invite's expiry is this plus 3600000, which is
// one hour.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Adapts std strings to the QString arguments ApiClient::request takes; the method name is read as
// Latin-1 and the body is optional.
QCoro::Task<Json> call(ApiClient& api, const char* method, const std::string& path, std::optional<Json> body = {}) {
    QString m = QString::fromLatin1(method);
    QString p = QString::fromStdString(path);
    co_return co_await api.request(std::move(m), std::move(p), std::move(body));
}

void enroll(ServiceMember& device, const std::string& name) {
    await(call(*device.api, "POST", "/v1/devices",
               Json{{"displayName", name},
                    {"encryptionPublicKey", device.crypto.encryptionIdentity().encryptionPublicKey}}));
}

}  // namespace

// The clients are created before enrolment because enroll sends through device.api.
ServiceGroup::ServiceGroup(const ServiceProcess& service) : service_(service) {
    owner_.api = client(owner_.identity);
    member_.api = client(member_.identity);
    enroll(owner_, "临时·OWNER1");
    enroll(member_, "临时·GUEST1");

    const std::string groupId = uuidV4();
    await(call(*owner_.api, "POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "语音"}}));
    const std::string inviteId = uuidV4();
    // The raw 32 bytes travel only in the member's join request; the invite stores their hash, and
    // maxUses 1 lets a single join consume it.
    const Bytes secret = randomBytes(32);
    await(call(*owner_.api, "POST", "/v1/groups/" + groupId + "/invites",
               Json{{"inviteId", inviteId},
                    {"secretHash", b64(sha256(secret))},
                    {"expiresAt", nowMs() + 3600000},
                    {"maxUses", 1},
                    {"keyEpoch", 1}}));
    await(call(*member_.api, "POST", "/v1/groups/" + groupId + "/join",
               Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", 1}}));
    group_.groupId = groupId;
    // The server is taken from the owner's client, so it is the normalized form that client uses.
    group_.server = owner_.api->server().toStdString();
    group_.name = "语音";
    group_.ownerId = owner_.identity.deviceId;
    group_.keyEpoch = 1;
}

// Each call makes an independent ApiClient that trusts the service's CA file; the lambda captures
// the settings by value, so it outlives this local.
std::unique_ptr<ApiClient> ServiceGroup::client(const Identity& identity) const {
    ApiClientOptions options;
    options.server = normalizeServer(QString::fromStdString(service_.url()));
    options.identity = identity;
    options.registrationCode = QString::fromStdString(service_.accessCode());
    TransportSettings settings;
    settings.trust = TransportTrust::fromFile(QString::fromStdString(service_.caFile()));
    options.transportSelector = [settings](QString server, ProxyResolver resolver) {
        return selectServiceTransport(std::move(server), std::move(resolver), settings);
    };
    return std::make_unique<ApiClient>(std::move(options));
}

}  // namespace hushwren::testing
