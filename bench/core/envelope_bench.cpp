// Sealing and opening a typical text envelope, next to a raw Ed25519 verification on the same run:
// opening should cost at most 1.25 times the raw verification.
#include <benchmark/benchmark.h>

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

void BM_RawEd25519Verify(benchmark::State& state) {
    auto& f = fixture();
    const Bytes publicKey = unb64(f.identity.publicKey);
    const Bytes signature = unb64(f.envelope.signature);
    const std::string signingText = f.envelope.signingText();
    for (auto _ : state) {
        bool ok = ed25519Verify(publicKey, asBytes(signingText), signature);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Verify);

}  // namespace
}  // namespace hushwren
