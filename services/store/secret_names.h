// The names of the secret store's entries. A group key's name encodes the group's storageId, so
// one group ID on two services gives two different names.
#pragma once

#include <cstdint>
#include <string>

namespace hushwren::secret_name {

inline constexpr const char* kIdentitySeed = "identity-seed";
inline constexpr const char* kEncryptionIdentity = "encryption-identity-x25519-v1";
inline constexpr const char* kEncryptionIdentityEnrolled = "encryption-identity-enrolled-v1";
inline constexpr const char* kConnectionSettings = "connection-settings-v1";
inline constexpr const char* kLegacyServer = "server";
inline constexpr const char* kLegacyRegistrationCode = "registration-code";
inline constexpr const char* kLegacyDisplayName = "display-name";
inline constexpr const char* kAliasRotationMigrated = "alias-rotation-migrated-v1";
inline constexpr const char* kAppearance = "appearance-v1";

// "group-key:" + b64(UTF-8 of storageId).
std::string groupKeyBase(const std::string& storageId);
// The base name for epoch 0, else the base name + ":epoch:" + epoch.
std::string groupKey(const std::string& storageId, std::int64_t epoch);
// "pending:" + the key name of `epoch`.
std::string pendingGroupKey(const std::string& storageId, std::int64_t epoch);
// True for every key and pending key entry of the group, whatever its epoch.
bool isGroupKeyEntry(const std::string& name, const std::string& storageId);

}  // namespace hushwren::secret_name
