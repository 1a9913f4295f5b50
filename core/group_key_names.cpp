/*
 * Builds the names under which a group's keys and rotation state are kept, and tells which stored
 * entries belong to one group. Every key entry name grows from the base name: an epoch adds the
 * epoch infix, and pending adds a prefix. isGroupKeyEntryOf can therefore strip the prefix and
 * match the base exactly or followed by the infix.
 */
#include "core/group_key_names.h"

#include "core/base64.h"
#include "core/bytes.h"

namespace hushwren {
namespace {

constexpr std::string_view kEpochInfix = ":epoch:";
constexpr std::string_view kPendingPrefix = "pending:";

bool isBaseOrEpochName(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    const std::string_view rest = name.substr(base.size());
    // Requiring nothing or the epoch infix after the base stops a longer b64 ID with the same
    // leading characters from matching.
    return rest.empty() || rest.starts_with(kEpochInfix);
}

}  // namespace

std::string groupKeyBaseName(std::string_view storageId) { return "group-key:" + b64(asBytes(storageId)); }

std::string groupKeyEntryName(std::string_view storageId, std::int64_t keyEpoch) {
    std::string name = groupKeyBaseName(storageId);
    // For example, epoch 0 gives "group-key:<b64>" and epoch 3 gives "group-key:<b64>:epoch:3".
    if (keyEpoch != 0) name.append(kEpochInfix).append(std::to_string(keyEpoch));
    return name;
}

std::string pendingGroupKeyEntryName(std::string_view storageId, std::int64_t keyEpoch) {
    return std::string(kPendingPrefix) + groupKeyEntryName(storageId, keyEpoch);
}

bool isGroupKeyEntryOf(std::string_view entryName, std::string_view storageId) {
    const std::string base = groupKeyBaseName(storageId);
    if (entryName.starts_with(kPendingPrefix)) entryName.remove_prefix(kPendingPrefix.size());
    return isBaseOrEpochName(entryName, base);
}

std::string pendingRekeyStateName(std::string_view storageId) { return "pending-rekey:" + std::string(storageId); }

std::string heldGroupKeyTag(std::string_view storageId, std::int64_t keyEpoch) {
    return std::string(storageId) + ":" + std::to_string(keyEpoch);
}

}  // namespace hushwren
