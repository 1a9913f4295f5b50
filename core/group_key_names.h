// Names under which group keys live: the secret store entries of every epoch's key and of a key
// received with an invite but not yet confirmed, the local state name of an unfinished rotation,
// and the engine's tag for a key this device holds. Names of one group never match another's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hushwren {

// "group-key:" + b64(UTF-8 of storageId)
std::string groupKeyBaseName(std::string_view storageId);

// The base name for epoch 0; the base name + ":epoch:" + epoch otherwise.
std::string groupKeyEntryName(std::string_view storageId, std::int64_t keyEpoch);

// "pending:" + the entry name of the epoch.
std::string pendingGroupKeyEntryName(std::string_view storageId, std::int64_t keyEpoch);

// An entry that deleting a group's keys removes: the base name, the base name + ":epoch:…",
// "pending:" + base name, or "pending:" + base name + ":epoch:…".
bool isGroupKeyEntryOf(std::string_view entryName, std::string_view storageId);

// "pending-rekey:" + storageId: the local state of an unfinished rotation.
std::string pendingRekeyStateName(std::string_view storageId);

// storageId + ":" + epoch: the engine's tag for a key this device holds.
std::string heldGroupKeyTag(std::string_view storageId, std::int64_t keyEpoch);

}  // namespace hushwren
