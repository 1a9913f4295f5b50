// Issues what the service signs with its policy-signing key: the client policy, fresh on every
// request, and participation tickets. Both use the shared signed wire form of the protocol core,
// so the client verifies exactly what this produces. The private key is loaded from the data
// directory and never leaves this object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/identity.h"
#include "core/json.h"
#include "server/service/config.h"

namespace hushwren::server {

struct TicketSubject {
    std::string groupId;
    std::string deviceId;
    std::string publicKey;
    std::string encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t keyEpoch = 0;
};

class PolicyIssuer {
public:
    PolicyIssuer(const CryptoService& crypto, Identity signingKey) : crypto_(crypto), key_(std::move(signingKey)) {}

    // Reads the key file (base64url of the 32-byte seed); raises ConfigError.
    static Identity loadKey(const CryptoService& crypto, const std::filesystem::path& path);
    // Creates a new key file unless one exists; returns true when it created one.
    static bool createKeyFile(const std::filesystem::path& path);

    // The 43-character base64url public key that clients build in.
    [[nodiscard]] const std::string& publicKey() const { return key_.publicKey; }

    // The policy in force at `now`, valid for the configured lifetime.
    [[nodiscard]] static ClientPolicy policyAt(const PolicyConfig& config, std::int64_t now);
    // The signed wire form {"payload", "signature"} of a policy.
    [[nodiscard]] Json signPolicy(const ClientPolicy& policy) const;
    // A signed participation ticket bound to the policy's values and its own time window.
    [[nodiscard]] Json signTicket(const TicketSubject& subject, const ClientPolicy& policy, std::int64_t issuedAt,
                                  std::int64_t expiresAt) const;

private:
    const CryptoService& crypto_;
    Identity key_;
};

}  // namespace hushwren::server
