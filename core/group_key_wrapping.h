// Handing a group key from the owner to one member without the service seeing it: the owner wraps
// the key for the member's X25519 key with a one-time X25519 key pair, HKDF-SHA256 and AES-256-GCM,
// and signs the record; the member checks sender, recipient and signature before unwrapping.
// Every check raises FormatError with its own message; secrets are zeroed once used.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/identity.h"
#include "core/wrapped_group_key.h"

namespace hushwren {

class CryptoService;

// Wraps a 32-byte group key of an epoch for one recipient (device ID and X25519 public key),
// signed by the owner's identity. Raises "群密钥参数无效", "密钥接收身份无效" or "密钥协商失败".
WrappedGroupKey wrapGroupKey(const CryptoService& crypto, const std::string& groupId, ByteView groupKey,
                             std::int64_t keyEpoch, const std::string& recipientId, const std::string& recipientKey,
                             const Identity& identity);

// Unwraps this device's copy. `expectedSenderId` is the group owner's device ID and
// `senderPublicKey` the owner's Ed25519 public key from the member list. Raises
// "群密钥封装格式无效", "群密钥签名或接收身份无效", "本机密钥分发身份不一致",
// "密钥接收身份无效", "密钥协商失败" or "群密钥长度无效", and CryptoError when the AES-GCM tag fails.
SecretBytes unwrapGroupKey(const CryptoService& crypto, const EncryptionIdentity& encryptionIdentity,
                           const std::string& expectedSenderId, const std::string& groupId,
                           const std::string& senderPublicKey, const Identity& identity,
                           const WrappedGroupKey& wrapped);

}  // namespace hushwren
