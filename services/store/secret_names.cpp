/*
 * Builds entry names from a group's storageId and key epoch, and recognises every name of one
 * group.
 */
#include "services/store/secret_names.h"

#include "core/base64.h"
#include "core/bytes.h"

namespace hushwren::secret_name {

std::string groupKeyBase(const std::string& storageId) { return "group-key:" + b64(asBytes(storageId)); }

std::string groupKey(const std::string& storageId, std::int64_t epoch) {
    auto name = groupKeyBase(storageId);
    // Epoch 3 gives the base + ":epoch:3"; epoch 0 gives the base alone.
    if (epoch != 0) name += ":epoch:" + std::to_string(epoch);
    return name;
}

std::string pendingGroupKey(const std::string& storageId, std::int64_t epoch) {
    return "pending:" + groupKey(storageId, epoch);
}

bool isGroupKeyEntry(const std::string& name, const std::string& storageId) {
    const auto base = groupKeyBase(storageId);
    const auto pending = "pending:" + base;
    // The ":epoch:" suffix in the prefix tests keeps a group whose encoded id merely starts with
    // this one's from matching.
    return name == base || name.starts_with(base + ":epoch:") || name == pending ||
           name.starts_with(pending + ":epoch:");
}

}  // namespace hushwren::secret_name
