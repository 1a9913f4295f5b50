// An unfinished key rotation of the owner: kept in the local state under "pending-rekey:" +
// storageId and sent unchanged as the body of the rekey request, so a retry after a restart
// resends exactly the same rotation ID and wrapped keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/wrapped_group_key.h"

namespace hushwren {

struct RekeyAttempt {
    std::string rotationId;             // a random UUID version 4
    std::int64_t expectedKeyEpoch = 0;  // the epoch being replaced
    std::vector<WrappedGroupKey> wrappedKeys;  // copies of the new epoch's key

    // A new attempt with a fresh rotation ID.
    static RekeyAttempt create(std::int64_t expectedKeyEpoch, std::vector<WrappedGroupKey> wrappedKeys);

    // Reads a stored attempt: "rotationId" a UUID version 4, "expectedKeyEpoch" a JSON integer from 0
    // to 2^53 - 1 and "wrappedKeys" a list, else FormatError("数据格式无效"); each wrapped key is
    // read with WrappedGroupKey::fromJson.
    static RekeyAttempt fromJson(const Json& json);
    // {"rotationId", "expectedKeyEpoch", "wrappedKeys": [wrapped key objects]}
    [[nodiscard]] Json toJson() const;

    bool operator==(const RekeyAttempt&) const = default;
};

}  // namespace hushwren
