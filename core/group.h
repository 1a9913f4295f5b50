// A chat space as this device knows it. The same reader serves database rows and service
// answers; the service address always comes from the caller, never from the map.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace hushwren {

struct Group {
    std::string groupId;
    std::string server;
    std::string name;
    std::string ownerId;
    std::int64_t createdAt = 0;
    std::int64_t lastSeq = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t minClientBuild = 0;
    bool rekeyRequired = false;
    std::int64_t membershipRevision = 0;
    std::int64_t joinedAt = 0;
    std::int64_t historySince = 0;

    // Raises FormatError when "groupId", "name" or "ownerId" is not a text or a number field
    // holds another JSON type.
    static Group fromJson(const Json& map, const std::string& server);
    [[nodiscard]] Json toJson() const;

    // A copy with only these two fields replaced (callers pass the larger of old and new).
    [[nodiscard]] Group copyWith(std::int64_t historySince, std::int64_t joinedAt) const;

    // The key of the group in the database, secret entry names and in-memory maps.
    [[nodiscard]] std::string storageId() const { return makeStorageId(server, groupId); }
    static std::string makeStorageId(const std::string& server, const std::string& groupId) {
        return server + "|" + groupId;
    }

    bool operator==(const Group&) const = default;
};

}  // namespace hushwren
