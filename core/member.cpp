/*
 * Converts a Member to and from its JSON object; fromJson rejects anything that is not an object
 * before reading a field, and toJson always writes all eight keys.
 */
#include "core/member.h"

#include "core/errors.h"

namespace hushwren {

Member Member::fromJson(const Json& map) {
    if (!map.is_object()) throw FormatError(kRecordFormatMessage);
    Member m;
    m.deviceId = readRequiredText(map, "deviceId");
    m.publicKey = readRequiredText(map, "publicKey");
    m.displayName = readRequiredText(map, "displayName");
    m.encryptionPublicKey = readOptionalText(map, "encryptionPublicKey");
    // The fallbacks passed here equal the defaults declared on the struct.
    m.clientBuild = readTruncatedInteger(map, "clientBuild", 0);
    m.protocolVersion = readTruncatedInteger(map, "protocolVersion", 1);
    m.privacyEpoch = readTruncatedInteger(map, "privacyEpoch", 1);
    m.grantedKeyEpoch = readTruncatedInteger(map, "grantedKeyEpoch", 0);
    return m;
}

Json Member::toJson() const {
    Json j = Json::object();
    j["deviceId"] = deviceId;
    j["publicKey"] = publicKey;
    j["displayName"] = displayName;
    // The key is written as null rather than left out when there is no encryption key.
    j["encryptionPublicKey"] = encryptionPublicKey ? Json(*encryptionPublicKey) : Json(nullptr);
    j["clientBuild"] = clientBuild;
    j["protocolVersion"] = protocolVersion;
    j["privacyEpoch"] = privacyEpoch;
    j["grantedKeyEpoch"] = grantedKeyEpoch;
    return j;
}

}  // namespace hushwren
