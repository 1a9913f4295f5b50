// Bindings to the cryptographic primitives: SHA-256, HMAC-SHA256, HKDF-SHA256, AES-256-GCM
// (12-byte nonce, 16-byte tag appended) and X25519 from OpenSSL 3; Ed25519 signing and
// verification from libsodium, which is about twice as fast here (RFC 8032 signatures, identical
// to OpenSSL's). Every function is stateless and safe to call from any thread; failures raise
// CryptoError.
#pragma once

#include <memory>

#include "core/bytes.h"

namespace hushwren {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// Returns ciphertext followed by the 16-byte tag.
Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Takes ciphertext followed by the tag; raises CryptoError when authentication fails.
Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

// An Ed25519 private key loaded once from its 32-byte seed (RFC 8032), for repeated signing.
class Ed25519PrivateKey {
public:
    explicit Ed25519PrivateKey(ByteView seed);
    ~Ed25519PrivateKey();
    Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;

    [[nodiscard]] const Bytes& publicKey() const { return publicKey_; }
    [[nodiscard]] Bytes sign(ByteView message) const;

private:
    Bytes secretKey_;  // seed followed by the public key, as libsodium keeps it; zeroed on destruction
    Bytes publicKey_;
};

Bytes ed25519PublicKey(ByteView seed);
Bytes ed25519Sign(ByteView seed, ByteView message);
// False for a wrong signature, a malformed key or a signature of the wrong length. Beyond what
// RFC 8032 requires, public keys and signature points of small order and non-canonical public key
// encodings are refused; an honest signer never produces them.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// X25519 public key of a 32-byte private scalar (clamped as RFC 7748 prescribes).
Bytes x25519PublicKey(ByteView privateKey);
// The shared secret; raises CryptoError for an all-zero result (a low-order peer key).
Bytes x25519(ByteView privateKey, ByteView peerPublicKey);

}  // namespace hushwren
