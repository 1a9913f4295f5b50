// Test signals for the voice tests: tones and noise as mono PCM16 or float samples, the samples
// of a WAV, and WAVs of any size.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/bytes.h"
#include "services/voice/voice_wav.h"

namespace hushwren::test {

inline Bytes pcmFromValues(const std::vector<int>& values) {
    Bytes pcm;
    for (int v : values) {
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return pcm;
}

inline std::vector<int> valuesFromPcm(ByteView pcm) {
    std::vector<int> values;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        values.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8))));
    }
    return values;
}

inline Bytes tonePcm(double hz, std::size_t samples, double amplitude = 0.5) {
    std::vector<int> values(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        values[i] = static_cast<int>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / 16000.0)));
    }
    return pcmFromValues(values);
}

// Deterministic noise in −amplitude … amplitude of full scale.
inline Bytes noisePcm(std::size_t samples, std::uint32_t seed, double amplitude = 0.8) {
    std::vector<int> values(samples);
    for (auto& v : values) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int>(std::lround(amplitude * 32767 * ((seed >> 8) / 8388608.0 - 1.0)));
    }
    return pcmFromValues(values);
}

inline std::vector<float> noiseSamples(std::size_t samples, std::uint32_t seed) {
    std::vector<float> x(samples);
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>((seed >> 8) / 8388608.0 - 1.0);
    }
    return x;
}

// A tone in this module's WAV form, `seconds` long.
inline Bytes toneWav(double seconds, double hz = 440, double amplitude = 0.3) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
    }
    return encodeVoiceWav(samples);
}

inline std::vector<int> wavValues(ByteView wav) { return valuesFromPcm(wav.subspan(44)); }

inline void putU32(Bytes& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A WAV of this module's form for any data size, with both size fields consistent with it.
inline Bytes wavOfDataSize(std::size_t dataBytes) {
    Bytes wav = encodeVoiceWav(std::vector<float>(1, 0.0f));
    wav.resize(44 + dataBytes, 0);
    putU32(wav, 4, static_cast<std::uint32_t>(dataBytes + 36));
    putU32(wav, 40, static_cast<std::uint32_t>(dataBytes));
    return wav;
}

}  // namespace hushwren::test
