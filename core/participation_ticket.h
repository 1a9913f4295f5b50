// A verified participation ticket: the service's signed statement that one device, with one
// Ed25519 and one X25519 key, may take part in one group at one key epoch under one policy.
// A ticket only comes out of verify, which runs its checks in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_policy.h"
#include "core/json.h"
#include "core/signed_credential.h"

namespace hushwren {

class CryptoService;

struct ParticipationTicketOptions {
    // When given, the ticket's "encryptionPublicKey" must equal it.
    std::optional<std::string> expectedEncryptionPublicKey = std::nullopt;
    // Time of the window check, ms; the crypto service's wall clock when absent.
    std::optional<std::int64_t> now = std::nullopt;
};

struct ParticipationTicket {
    std::string payload;
    std::string signature;
    std::string groupId;
    std::string deviceId;
    std::string publicKey;
    std::int64_t clientBuild = 0;
    std::int64_t keyEpoch = 0;
    ClientPolicy policy;

    // In order, raising FormatError:
    // 1. the wire form under "cedar-harbor-participation-v1";
    // 2. the fourteen keys, "v" 1, "type" "participation", the expected group and a key epoch
    //    above 0 equal to the expected one: "群参与凭证或密钥代次不匹配";
    // 3. the three identity keys are texts ("参与身份无效"), canonical b64 of 32 bytes
    //    ("安全凭证编码无效");
    // 4. they name the expected device, public key (and encryption key when given) and the device
    //    ID is the hash of the public key: "群参与凭证身份不匹配";
    // 5. the integer fields ("安全策略字段无效") and the time window;
    // 6. "clientBuild" not below "minClientBuild": "参与者版本过低".
    static ParticipationTicket verify(const Json& wire, const CryptoService& crypto, std::string_view policyKey,
                                      std::string_view expectedDeviceId, std::string_view expectedGroupId,
                                      std::int64_t keyEpoch, std::string_view expectedPublicKey,
                                      const ParticipationTicketOptions& options = {});

    [[nodiscard]] bool isFreshAt(std::int64_t nowMs) const { return policy.isFreshAt(nowMs); }

    // {"payload", "signature"}: the form handed on to peers.
    [[nodiscard]] Json toJson() const { return SignedWireForm{payload, signature}.toJson(); }
};

}  // namespace hushwren
