// Sealing and opening a typical text envelope, next to raw Ed25519 verifications of its signing
// text on the same run: the core's own (libsodium) and OpenSSL's. Opening should cost at most 0.65
// times OpenSSL's verification; BM_OpenVersusOpenSslVerify measures the two in alternation and
// reports that ratio, so that a change of machine speed during the run does not skew it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/primitives.h"
#include "core/random.h"

namespace hushwren {
namespace {

struct Fixture {
    CryptoService crypto;
    Identity identity = crypto.identity();
    Bytes key = randomBytes(32);
    std::string text = "今晚七点在老地方见，记得带上那本书。See you at seven, bring the book!";
    Envelope envelope = crypto.encrypt("3f2504e0-4f89-41d3-9a0c-0305e82c3301", key, identity, 3, uuidV4(),
                                       std::nullopt, "临时·K7P2QX", text);
    std::string envelopeText = envelope.toJsonText();
    // What a raw verification of the envelope's signature takes.
    Bytes publicKey = unb64(identity.publicKey);
    Bytes signature = unb64(envelope.signature);
    std::string signingText = envelope.signingText();
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SealTextEnvelope(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Envelope e = f.crypto.encrypt(f.envelope.groupId, f.key, f.identity, 3, f.envelope.messageId, std::nullopt,
                                      "临时·K7P2QX", f.text);
        std::string json = e.toJsonText();
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealTextEnvelope);

// Reading the stored JSON text, checking it, verifying, decrypting and validating the payload.
void BM_OpenTextEnvelope(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        const Envelope e = Envelope::fromJsonText(f.envelopeText);
        Json payload = f.crypto.decrypt(e, f.key, f.identity.publicKey, e.groupId);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenTextEnvelope);

// The two halves of loading a stored row: reading the envelope text, and opening it without the
// signature check (rows whose signature was checked when they were written).
void BM_ReadEnvelopeText(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Envelope e = Envelope::fromJsonText(f.envelopeText);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadEnvelopeText);

void BM_OpenStoredEnvelope(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Json payload = f.crypto.decryptStored(f.envelope, f.key, f.identity.publicKey, f.envelope.groupId);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenStoredEnvelope);

// The core's verification (libsodium).
void BM_RawEd25519Verify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        bool ok = ed25519Verify(f.publicKey, asBytes(f.signingText), f.signature);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Verify);

// Ed25519 verification as OpenSSL 3 does it (what the core used before), key loaded per call as
// a verifier of an unknown sender must.
bool openSslVerify(const Bytes& publicKey, const std::string& message, const Bytes& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

void BM_RawOpenSslEd25519Verify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        bool ok = openSslVerify(f.publicKey, f.signingText, f.signature);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSslEd25519Verify);

// Opening an envelope and OpenSSL's verification of its signing text, in alternating rounds of 50;
// "open_per_openssl_verify" is the ratio of their total times.
void BM_OpenVersusOpenSslVerify(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& f = fixture();
    Clock::duration opening{};
    Clock::duration verifying{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < 50; ++i) {
            const Envelope e = Envelope::fromJsonText(f.envelopeText);
            Json payload = f.crypto.decrypt(e, f.key, f.identity.publicKey, e.groupId);
            benchmark::DoNotOptimize(payload);
        }
        const auto middle = Clock::now();
        for (int i = 0; i < 50; ++i) {
            bool ok = openSslVerify(f.publicKey, f.signingText, f.signature);
            benchmark::DoNotOptimize(ok);
        }
        opening += middle - start;
        verifying += Clock::now() - middle;
    }
    state.counters["open_per_openssl_verify"] =
        std::chrono::duration<double>(opening).count() / std::chrono::duration<double>(verifying).count();
}
BENCHMARK(BM_OpenVersusOpenSslVerify)->Iterations(200);

}  // namespace
}  // namespace hushwren
