/*
 * Verifies a signed participation ticket and turns it into a ParticipationTicket. verify checks
 * the signed wire form, then the key set and group binding, then the identity keys' encoding and
 * match with the expected device, and only then the policy, its time window and the build floor;
 * the first failure raises FormatError.
 */
#include "core/participation_ticket.h"

#include <array>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/errors.h"

namespace hushwren {
namespace {

constexpr std::array<std::string_view, 14> kTicketKeys = {
    "v",           "type",           "groupId",         "deviceId", "publicKey",      "encryptionPublicKey",
    "clientBuild", "protocolVersion", "privacyEpoch",   "keyEpoch", "minClientBuild", "policyRevision",
    "issuedAt",    "expiresAt"};

bool bindsGroupAndEpoch(const Json& payload, std::string_view groupId, std::int64_t keyEpoch) {
    // Equal size plus every listed key present means the object holds exactly these fourteen keys
    // and no extra one.
    if (payload.size() != kTicketKeys.size()) return false;
    for (const auto key : kTicketKeys) {
        if (!payload.contains(key)) return false;
    }
    const auto& v = payload["v"];
    const auto& type = payload["type"];
    const auto& group = payload["groupId"];
    if (!isJsonInteger(v) || v != 1 || !type.is_string() || type != "participation") return false;
    if (!group.is_string() || group.get_ref<const std::string&>() != groupId) return false;
    // Example: an expected epoch 3 binds only a payload keyEpoch of 3; an expected epoch of 0 or
    // less never binds.
    if (keyEpoch <= 0) return false;
    const auto epoch = jsonInteger(payload["keyEpoch"], 1, kMaxSafeInteger);
    return epoch && *epoch == keyEpoch;
}

}  // namespace

ParticipationTicket ParticipationTicket::verify(const Json& wire, const CryptoService& crypto,
                                                std::string_view policyKey, std::string_view expectedDeviceId,
                                                std::string_view expectedGroupId, std::int64_t keyEpoch,
                                                std::string_view expectedPublicKey,
                                                const ParticipationTicketOptions& options) {
    auto checked = checkSignedWireForm(wire, kParticipationLabel, policyKey, crypto);
    const Json& payload = checked.content;

    if (!bindsGroupAndEpoch(payload, expectedGroupId, keyEpoch)) {
        throw FormatError("群参与凭证或密钥代次不匹配");
    }

    const auto& deviceId = payload["deviceId"];
    const auto& publicKey = payload["publicKey"];
    const auto& encryptionKey = payload["encryptionPublicKey"];
    if (!deviceId.is_string() || !publicKey.is_string() || !encryptionKey.is_string()) {
        throw FormatError("参与身份无效");
    }
    const auto& deviceIdText = deviceId.get_ref<const std::string&>();
    const auto& publicKeyText = publicKey.get_ref<const std::string&>();
    const auto& encryptionKeyText = encryptionKey.get_ref<const std::string&>();
    // The public key is decoded once and kept for the hash below; the other two are only checked
    // for size.
    const auto publicKeyBytes = unb64Canonical(publicKeyText);
    for (const auto* text : {&deviceIdText, &encryptionKeyText}) {
        const auto bytes = unb64Canonical(*text);
        if (!bytes || bytes->size() != 32) throw FormatError("安全凭证编码无效");
    }
    if (!publicKeyBytes || publicKeyBytes->size() != 32) throw FormatError("安全凭证编码无效");

    if (deviceIdText != expectedDeviceId || publicKeyText != expectedPublicKey ||
        (options.expectedEncryptionPublicKey && encryptionKeyText != *options.expectedEncryptionPublicKey) ||
        crypto.hash(*publicKeyBytes) != deviceIdText) {
        throw FormatError("群参与凭证身份不匹配");
    }

    ParticipationTicket ticket;
    ticket.policy = ClientPolicy::fromJson(payload);
    ticket.clientBuild = readPolicyInteger(payload, "clientBuild");
    // An explicit options.now replaces the crypto service's clock, which lets callers check
    // freshness against a clock of their own.
    ticket.policy.requireFreshAt(options.now ? *options.now : crypto.now());
    // The build floor is checked after freshness, so a stale ticket reports its window first.
    if (ticket.clientBuild < ticket.policy.minClientBuild) throw FormatError("参与者版本过低");

    ticket.groupId = std::string(expectedGroupId);
    ticket.deviceId = deviceIdText;
    ticket.publicKey = publicKeyText;
    ticket.keyEpoch = keyEpoch;
    // The exact signed payload and signature are kept so toJson can hand the same text on to
    // peers.
    ticket.payload = std::move(checked.form.payload);
    ticket.signature = std::move(checked.form.signature);
    return ticket;
}

}  // namespace hushwren
