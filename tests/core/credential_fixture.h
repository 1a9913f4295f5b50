// A test policy-signing key and builders for signed policies and participation tickets, shared by
// the policy, ticket and peer authentication tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/signed_credential.h"
#include "test_util.h"

namespace hushwren::test {

inline constexpr std::int64_t kNow = 1700000000000;

// A policy valid around kNow: issued a minute before, expiring ten minutes after.
inline ClientPolicy testPolicy(std::int64_t revision = 7) {
    return {.minClientBuild = 12, .protocolVersion = 2, .privacyEpoch = 2, .policyRevision = revision,
            .issuedAt = kNow - 60000, .expiresAt = kNow + 600000};
}

inline Json ticketPayload(const std::string& groupId, const Identity& holder, const std::string& encryptionKey,
                          std::int64_t keyEpoch, std::int64_t clientBuild, const ClientPolicy& policy) {
    Json j = Json::object();
    j["v"] = 1;
    j["type"] = "participation";
    j["groupId"] = groupId;
    j["deviceId"] = holder.deviceId;
    j["publicKey"] = holder.publicKey;
    j["encryptionPublicKey"] = encryptionKey;
    j["clientBuild"] = clientBuild;
    j["protocolVersion"] = policy.protocolVersion;
    j["privacyEpoch"] = policy.privacyEpoch;
    j["keyEpoch"] = keyEpoch;
    j["minClientBuild"] = policy.minClientBuild;
    j["policyRevision"] = policy.policyRevision;
    j["issuedAt"] = policy.issuedAt;
    j["expiresAt"] = policy.expiresAt;
    return j;
}

// The service side: signs payloads with a fixed test key.
struct PolicyIssuer {
    CryptoService crypto{[] { return kNow; }};
    Identity signer = crypto.identity(hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));

    [[nodiscard]] const std::string& key() const { return signer.publicKey; }

    [[nodiscard]] Json sign(std::string_view label, const Json& payload) const {
        return signText(label, dumpJson(payload));
    }
    [[nodiscard]] Json signText(std::string_view label, std::string_view payloadText) const {
        return signWireForm(label, payloadText, signer, crypto).toJson();
    }
    [[nodiscard]] Json policy(const ClientPolicy& p) const { return sign(kPolicyLabel, p.toJson()); }
};

}  // namespace hushwren::test
