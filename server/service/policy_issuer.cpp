/*
 * Loads or creates the file holding the 32-byte policy-signing seed, builds a client policy from
 * configuration, and signs policies and participation tickets in the shared signed wire form. The
 * seed's text and bytes are zeroed on both the success and the failure path of loading.
 */
#include "server/service/policy_issuer.h"

#include <filesystem>

#include "core/base64.h"
#include "core/random.h"
#include "core/signed_credential.h"
#include "core/text.h"

namespace hushwren::server {

Identity PolicyIssuer::loadKey(const CryptoService& crypto, const std::filesystem::path& path) {
    std::string text = trimWhiteSpace(readWholeFile(path));
    auto seed = unb64Canonical(text);
    secureZero(text);
    // The text must decode canonically to exactly 32 bytes; a decoded seed of any other length is
    // zeroed before ConfigError is raised.
    if (!seed || seed->size() != 32) {
        if (seed) secureZero(*seed);
        throw ConfigError(path.string() + " does not hold a policy-signing key");
    }
    Identity identity = crypto.identity(*seed);
    secureZero(*seed);
    return identity;
}

bool PolicyIssuer::createKeyFile(const std::filesystem::path& path) {
    // An existing file is left untouched, so an existing key is never overwritten by this call.
    if (std::filesystem::exists(path)) return false;
    Bytes seed = randomBytes(32);
    std::string text = b64(seed) + "\n";
    secureZero(seed);
    writePrivateFile(path, text);
    secureZero(text);
    return true;
}

ClientPolicy PolicyIssuer::policyAt(const PolicyConfig& config, std::int64_t now) {
    ClientPolicy p;
    p.minClientBuild = config.minClientBuild;
    p.protocolVersion = config.protocolVersion;
    p.privacyEpoch = config.privacyEpoch;
    p.policyRevision = config.policyRevision;
    p.issuedAt = now;
    // The lifetime is in seconds and the times are in milliseconds. For example, now 1,000,000
    // with a lifetime of 3600 gives expiresAt 4,600,000.
    p.expiresAt = now + config.lifetimeSeconds * 1000;
    return p;
}

Json PolicyIssuer::signPolicy(const ClientPolicy& policy) const {
    return signWireForm(kPolicyLabel, dumpJson(policy.toJson()), key_, crypto_).toJson();
}

Json PolicyIssuer::signTicket(const TicketSubject& s, const ClientPolicy& policy, std::int64_t issuedAt,
                              std::int64_t expiresAt) const {
    Json payload = Json::object();
    payload["v"] = 1;
    payload["type"] = "participation";
    payload["groupId"] = s.groupId;
    payload["deviceId"] = s.deviceId;
    payload["publicKey"] = s.publicKey;
    payload["encryptionPublicKey"] = s.encryptionPublicKey;
    payload["clientBuild"] = s.clientBuild;
    // The ticket copies these four values from the policy, but its time window comes from the
    // caller's issuedAt and expiresAt, not from the policy's.
    payload["protocolVersion"] = policy.protocolVersion;
    payload["privacyEpoch"] = policy.privacyEpoch;
    payload["keyEpoch"] = s.keyEpoch;
    payload["minClientBuild"] = policy.minClientBuild;
    payload["policyRevision"] = policy.policyRevision;
    payload["issuedAt"] = issuedAt;
    payload["expiresAt"] = expiresAt;
    // Signed under kParticipationLabel, while policies use kPolicyLabel.
    return signWireForm(kParticipationLabel, dumpJson(payload), key_, crypto_).toJson();
}

}  // namespace hushwren::server
