// The device's two independent key pairs: the signing identity (Ed25519) and the
// key-distribution identity (X25519). Seeds are secret: they are zeroed when the last copy goes.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/primitives.h"

namespace hushwren {

// A secret byte buffer that is overwritten with zeros when destroyed.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            secureZero(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            secureZero(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { secureZero(bytes_); }

    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] ByteView view() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    bool operator==(const SecretBytes& other) const { return constantTimeEquals(bytes_, other.bytes_); }

private:
    Bytes bytes_;
};

struct Identity {
    SecretBytes seed;        // 32 bytes, the Ed25519 private key
    std::string publicKey;   // b64 of the 32-byte public key (header X-Device-Key)
    std::string deviceId;    // b64(SHA-256(public key bytes)), 43 characters
    std::shared_ptr<const Ed25519PrivateKey> signer;  // the loaded key, shared by copies
};

struct EncryptionIdentity {
    SecretBytes seed;                 // 32 bytes, the X25519 private scalar
    std::string encryptionPublicKey;  // b64 of the 32-byte public key
};

}  // namespace hushwren
