/*
 * Wraps OpenSSL 3 for hashing, HMAC, HKDF, AES-256-GCM and X25519, and libsodium for Ed25519,
 * behind functions that take ByteView and return Bytes. Most OpenSSL objects are held in a
 * unique_ptr with a small deleter, so they are freed when a require check throws midway. Algorithm
 * handles are fetched once into function-local statics, and libsodium is initialised lazily before
 * its first use. Failed library calls go through require, which turns them into a CryptoError with
 * a short description.
 */
#include "core/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

#include "core/errors.h"

namespace hushwren {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every exit path, including exceptions.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void fail(const char* what) { throw CryptoError(what); }

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// An empty view may carry a null data pointer, so this returns the address of a static byte
// instead, and the libraries receive a valid pointer next to a zero length.
const unsigned char* ptr(ByteView v) {
    static const unsigned char kEmpty = 0;
    return v.empty() ? &kEmpty : v.data();
}

const EVP_CIPHER* aes256gcm() {
    // Fetched once per process; if the fetch fails the static stays null and every later call
    // throws.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    require(cipher != nullptr, "AES-256-GCM unavailable");
    return cipher;
}

const EVP_MD* sha256md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(md != nullptr, "SHA-256 unavailable");
    return md;
}

// libsodium must be initialised once before use (it picks its implementations then); safe to
// call from any thread.
void requireSodium() {
    // A function-local static is initialised once even when several threads make the first call
    // together, so sodium_init runs once and its result is reused.
    static const bool ready = sodium_init() >= 0;
    require(ready, "libsodium unavailable");
}

Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(32);
    std::size_t len = out.size();
    // X25519 public keys are exactly 32 bytes; any other exported length is treated as failure.
    require(EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == 32, "public key export failed");
    return out;
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes out(kSha256Size);
    unsigned int len = 0;
    require(EVP_Digest(ptr(data), data.size(), out.data(), &len, sha256md(), nullptr) == 1 && len == 32,
            "SHA-256 failed");
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(kSha256Size);
    unsigned int len = 0;
    require(HMAC(sha256md(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len) !=
                    nullptr && len == 32,
            "HMAC-SHA256 failed");
    return out;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    require(kdf != nullptr, "HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    require(ctx != nullptr, "HKDF failed");
    char digest[] = "SHA256";
    // An empty salt means a salt of HashLen zero bytes (RFC 5869); OpenSSL does the same when
    // the salt parameter is left out.
    OSSL_PARAM params[5];
    // At most five parameters: digest, key, the optional salt, info and the terminator. With a
    // salt the terminator lands at index 4, without one at index 3.
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(inputKey)),
                                                    inputKey.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                                        salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr(info)),
                                                    info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF failed");
    return out;
}

Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    require(key.size() == kAesKeySize && nonce.size() == kGcmNonceSize, "AES-GCM key or nonce size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "AES-GCM failed");
    require(EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) == 1, "AES-GCM init");
    int len = 0;
    // AAD is fed with a null output buffer, so it is authenticated but produces no ciphertext;
    // empty AAD skips the call.
    if (!aad.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
                "AES-GCM aad");
    }
    // GCM adds no padding, so the output is the plaintext length plus room for the tag: 5 bytes of
    // plaintext give 21 bytes, with the tag at offsets 5 to 20.
    Bytes out(plaintext.size() + kGcmTagSize);
    int written = 0;
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) ==
                    1,
                "AES-GCM encrypt");
        written = len;
    }
    require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1, "AES-GCM final");
    written += len;
    // Update and final together must have written exactly the plaintext length, or the tag would
    // land at the wrong offset.
    require(static_cast<std::size_t>(written) == plaintext.size(), "AES-GCM length");
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + written) == 1,
            "AES-GCM tag");
    return out;
}

Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
    require(key.size() == kAesKeySize && nonce.size() == kGcmNonceSize, "AES-GCM key or nonce size");
    // Shorter input cannot even hold a tag; 21 bytes split into 5 of ciphertext and the last 16 as
    // the tag.
    require(ciphertextAndTag.size() >= kGcmTagSize, "AES-GCM ciphertext too short");
    const std::size_t textSize = ciphertextAndTag.size() - kGcmTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "AES-GCM failed");
    require(EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) == 1, "AES-GCM init");
    int len = 0;
    if (!aad.empty()) {
        require(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
                "AES-GCM aad");
    }
    Bytes out(textSize);
    int written = 0;
    if (textSize > 0) {
        require(EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertextAndTag.data(), static_cast<int>(textSize)) ==
                    1,
                "AES-GCM decrypt");
        written = len;
    }
    unsigned char tag[kGcmTagSize];
    std::copy(ciphertextAndTag.end() - kGcmTagSize, ciphertextAndTag.end(), tag);
    // The expected tag must be set before the final call, which is where GCM compares it.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1, "AES-GCM tag");
    unsigned char scratch[16];
    // An empty output has no usable buffer for the final call, so a local scratch array receives
    // its zero bytes.
    if (EVP_DecryptFinal_ex(ctx.get(), out.empty() ? scratch : out.data() + written, &len) != 1) {
        // The decrypted bytes are wiped before throwing, so unauthenticated plaintext does not
        // linger in freed memory.
        secureZero(out);
        throw CryptoError("AES-GCM authentication failed");
    }
    return out;
}

Ed25519PrivateKey::Ed25519PrivateKey(ByteView seed)
    : secretKey_(crypto_sign_SECRETKEYBYTES), publicKey_(crypto_sign_PUBLICKEYBYTES) {
    require(seed.size() == kEd25519KeySize, "Ed25519 seed must be 32 bytes");
    requireSodium();
    // libsodium expands the seed into the 64-byte secret key and the matching public key in one
    // step, after requireSodium has initialised the library.
    require(crypto_sign_seed_keypair(publicKey_.data(), secretKey_.data(), seed.data()) == 0, "Ed25519 key failed");
}

Ed25519PrivateKey::~Ed25519PrivateKey() { secureZero(secretKey_); }

Bytes Ed25519PrivateKey::sign(ByteView message) const {
    Bytes sig(kEd25519SignatureSize);
    // The length out-parameter is null because a detached signature fills the 64 bytes sized for
    // it in sig.
    require(crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), secretKey_.data()) == 0,
            "Ed25519 sign failed");
    return sig;
}

// Both helpers build a throwaway key and expand the seed on every call; repeated signing should
// hold an Ed25519PrivateKey instead.
Bytes ed25519PublicKey(ByteView seed) { return Ed25519PrivateKey(seed).publicKey(); }

Bytes ed25519Sign(ByteView seed, ByteView message) { return Ed25519PrivateKey(seed).sign(message); }

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    // Wrong sizes return false instead of throwing, and are checked before libsodium reads its
    // fixed-length buffers.
    if (publicKey.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
    requireSodium();
    return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(), publicKey.data()) == 0;
}

Bytes x25519PublicKey(ByteView privateKey) {
    require(privateKey.size() == kX25519KeySize, "X25519 key must be 32 bytes");
    // OpenSSL applies RFC 7748 clamping when it derives the public point from the raw scalar.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    require(key != nullptr, "X25519 key failed");
    return rawPublicKey(key.get());
}

Bytes x25519(ByteView privateKey, ByteView peerPublicKey) {
    require(privateKey.size() == kX25519KeySize && peerPublicKey.size() == kX25519KeySize,
            "X25519 keys must be 32 bytes");
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    require(own != nullptr && peer != nullptr, "X25519 key failed");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    require(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1, "X25519 failed");
    // Setting the peer can fail on its own for an unusable peer key, and that failure is reported
    // separately from the derivation below.
    require(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "X25519 peer key refused");
    Bytes secret(32);
    std::size_t len = secret.size();
    // OpenSSL refuses an all-zero shared secret (a low-order peer key) here.
    require(EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == 32, "X25519 derive failed");
    return secret;
}

}  // namespace hushwren
