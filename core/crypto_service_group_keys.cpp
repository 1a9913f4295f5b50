// CryptoService's group-key operations: thin members over the wrapping rules of
// group_key_wrapping.h, so callers holding the crypto service find them where the others are.
#include "core/crypto_service.h"
#include "core/group_key_wrapping.h"

namespace hushwren {

WrappedGroupKey CryptoService::wrapGroupKey(const std::string& groupId, ByteView groupKey, std::int64_t keyEpoch,
                                            const std::string& recipientId, const std::string& recipientKey,
                                            const Identity& identity) const {
    return hushwren::wrapGroupKey(*this, groupId, groupKey, keyEpoch, recipientId, recipientKey, identity);
}

SecretBytes CryptoService::unwrapGroupKey(const EncryptionIdentity& encryptionIdentity,
                                          const std::string& expectedSenderId, const std::string& groupId,
                                          const std::string& senderPublicKey, const Identity& identity,
                                          const WrappedGroupKey& wrapped) const {
    return hushwren::unwrapGroupKey(*this, encryptionIdentity, expectedSenderId, groupId, senderPublicKey, identity,
                                    wrapped);
}

}  // namespace hushwren
