/*
 * Reads a Group from a JSON map, whether a database row or a service answer, writes it back as
 * JSON, and makes a copy with two times replaced.
 */
#include "core/group.h"

#include "core/errors.h"

namespace hushwren {

Group Group::fromJson(const Json& map, const std::string& server) {
    if (!map.is_object()) throw FormatError(kRecordFormatMessage);
    Group g;
    g.groupId = readRequiredText(map, "groupId");
    g.server = server;
    g.name = readRequiredText(map, "name");
    g.ownerId = readRequiredText(map, "ownerId");
    // A missing numeric field takes the same default as the struct's initializer: 1 for
    // protocolVersion and privacyEpoch, 0 for every other.
    g.createdAt = readTruncatedInteger(map, "createdAt", 0);
    g.lastSeq = readTruncatedInteger(map, "lastSeq", 0);
    g.keyEpoch = readTruncatedInteger(map, "keyEpoch", 0);
    g.protocolVersion = readTruncatedInteger(map, "protocolVersion", 1);
    g.privacyEpoch = readTruncatedInteger(map, "privacyEpoch", 1);
    g.minClientBuild = readTruncatedInteger(map, "minClientBuild", 0);
    // The database stores 0/1; services send a boolean. Anything else means false.
    const auto rekey = map.find("rekeyRequired");
    // True only for boolean true or a number equal to 1. The text "1", the number 2 and a missing
    // member all give false.
    g.rekeyRequired = rekey != map.end() &&
                      ((rekey->is_boolean() && rekey->get<bool>()) || (rekey->is_number() && *rekey == 1));
    g.membershipRevision = readTruncatedInteger(map, "membershipRevision", 0);
    g.joinedAt = readTruncatedInteger(map, "joinedAt", 0);
    g.historySince = readTruncatedInteger(map, "historySince", 0);
    return g;
}

Json Group::toJson() const {
    Json j = Json::object();
    j["groupId"] = groupId;
    j["server"] = server;
    j["name"] = name;
    j["ownerId"] = ownerId;
    j["createdAt"] = createdAt;
    j["lastSeq"] = lastSeq;
    j["keyEpoch"] = keyEpoch;
    j["protocolVersion"] = protocolVersion;
    j["privacyEpoch"] = privacyEpoch;
    j["minClientBuild"] = minClientBuild;
    // This is written as a boolean, a form fromJson accepts as readily as 0 or 1.
    j["rekeyRequired"] = rekeyRequired;
    j["membershipRevision"] = membershipRevision;
    j["joinedAt"] = joinedAt;
    j["historySince"] = historySince;
    return j;
}

Group Group::copyWith(std::int64_t newHistorySince, std::int64_t newJoinedAt) const {
    Group g = *this;
    g.historySince = newHistorySince;
    g.joinedAt = newJoinedAt;
    return g;
}

}  // namespace hushwren
