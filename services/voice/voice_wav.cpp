#include "services/voice/voice_wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "services/voice/audio_scrub.h"
#include "services/voice/voice_simd.h"

namespace hushwren {
namespace {

void putTag(std::uint8_t* at, const char* tag) { std::memcpy(at, tag, 4); }

void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool hasTag(ByteView wav, std::size_t at, const char* tag) { return std::memcmp(wav.data() + at, tag, 4) == 0; }

std::uint32_t u16At(ByteView wav, std::size_t at) {
    return static_cast<std::uint32_t>(wav[at] | (wav[at + 1] << 8));
}

std::uint64_t u32At(ByteView wav, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | wav[at + i];
    return value;
}

// Nearest integer, halves away from zero, for |value| ≤ 32,767 (value − truncation is exact).
// Branch-free: audio makes the direction of rounding unpredictable.
std::int16_t roundHalfAway(double value) {
    const auto truncated = static_cast<int>(value);
    const double rest = value - truncated;
    return static_cast<std::int16_t>(truncated + static_cast<int>(rest >= 0.5) - static_cast<int>(rest <= -0.5));
}

// The samples in whole blocks of eight, converted exactly as the plain loop below does (clamp,
// × 32,767, nearest integer with halves away from zero), written little-endian; returns how many
// it wrote. finite becomes false when one of them is not finite (the caller raises; exceptions
// do not pass through the kernels).
HUSHWREN_VOICE_KERNEL
std::size_t encodeSamples(const float* samples, std::size_t count, std::uint8_t* data, bool& finite) {
#if HUSHWREN_VOICE_VECTORS && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    using voice_simd::V4d;
    using V4l = long long __attribute__((vector_size(32)));
    using V4i = int __attribute__((vector_size(16)));
    using V4s = std::int16_t __attribute__((vector_size(8)));
    const std::size_t whole = count / 8 * 8;
    const V4d one = {1, 1, 1, 1};
    const V4d zero = {0, 0, 0, 0};
    V4l bad = {0, 0, 0, 0};
    for (std::size_t i = 0; i < whole; i += 4) {
        voice_simd::V4f f;
        std::memcpy(&f, samples + i, sizeof f);
        V4d v = __builtin_convertvector(f, V4d);
        bad |= (v - v) != 0;  // NaN for infinities and NaN, 0 otherwise
        v = v < -1.0 ? -1.0 : v;
        v = v > 1.0 ? 1.0 : v;
        const V4d scaled = v * 32767.0;
        // Toward zero (|scaled| ≤ 32,767), then one up or down where the rest reaches a half;
        // all of it exact in doubles.
        const V4d truncated = __builtin_convertvector(__builtin_convertvector(scaled, V4i), V4d);
        const V4d rest = scaled - truncated;
        const V4d rounded = truncated + (rest >= 0.5 ? one : zero) - (rest <= -0.5 ? one : zero);
        const V4s value = __builtin_convertvector(__builtin_convertvector(rounded, V4i), V4s);
        std::memcpy(data + 2 * i, &value, sizeof value);
    }
    finite = (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
    return whole;
#else
    (void)samples;
    (void)count;
    (void)data;
    finite = true;
    return 0;
#endif
}

}  // namespace

Bytes encodeVoiceWav(std::span<const float> samples) {
    if (samples.empty() || samples.size() > kVoiceWavMaxSamples) {
        throw FormatError("语音不能超过 30 秒，请重新录制");
    }
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    Bytes wav(kVoiceWavHeaderBytes + dataSize);
    ByteScrubber scrubOnFailure(wav);
    std::uint8_t* h = wav.data();
    putTag(h + 0, "RIFF");
    putU32(h + 4, dataSize + 36);
    putTag(h + 8, "WAVE");
    putTag(h + 12, "fmt ");
    putU32(h + 16, 16);
    putU16(h + 20, 1);
    putU16(h + 22, 1);
    putU32(h + 24, 16000);
    putU32(h + 28, 32000);
    putU16(h + 32, 2);
    putU16(h + 34, 16);
    putTag(h + 36, "data");
    putU32(h + 40, dataSize);
    std::uint8_t* data = h + kVoiceWavHeaderBytes;
    bool finite = true;
    const std::size_t vectored = encodeSamples(samples.data(), samples.size(), data, finite);
    if (!finite) throw FormatError("无效音频样本");
    for (std::size_t i = vectored; i < samples.size(); ++i) {
        const double sample = samples[i];
        if (!std::isfinite(sample)) throw FormatError("无效音频样本");
        putU16(data + 2 * i, static_cast<std::uint16_t>(roundHalfAway(std::clamp(sample, -1.0, 1.0) * 32767.0)));
    }
    Bytes result = std::move(wav);  // wav is now empty; nothing left to scrub
    return result;
}

bool hasVoiceWavHeader(ByteView wav) {
    if (wav.size() < kVoiceWavHeaderBytes) return false;
    return hasTag(wav, 0, "RIFF") && hasTag(wav, 8, "WAVE") && hasTag(wav, 12, "fmt ") &&
           hasTag(wav, 36, "data") && u32At(wav, 4) + 8 == wav.size() &&
           u32At(wav, 40) + kVoiceWavHeaderBytes == wav.size() && u32At(wav, 16) == 16 &&
           u16At(wav, 20) == 1 && u16At(wav, 22) == 1 && u32At(wav, 24) == 16000 &&
           u32At(wav, 28) == 32000 && u16At(wav, 32) == 2 && u16At(wav, 34) == 16;
}

std::int64_t voiceWavDurationMs(ByteView wav) {
    if (wav.size() < kVoiceWavHeaderBytes + 2 || wav.size() > kVoiceWavMaxBytes || wav.size() % 2 != 0 ||
        !hasVoiceWavHeader(wav)) {
        throw FormatError("无效的变声语音");
    }
    const auto dataBytes = static_cast<std::int64_t>(wav.size() - kVoiceWavHeaderBytes);
    return (dataBytes * 1000 + 31999) / 32000;
}

}  // namespace hushwren
