/*
 * Checks a recording's size and decodes each little-endian byte pair into a signed 16-bit value
 * scaled by 1/32,768, so samples lie in [-1, 1).
 */
#include "services/voice/voice_pcm.h"

#include <cstdint>

#include "core/errors.h"

namespace hushwren {

void checkVoicePcm(ByteView pcm) {
    if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > kVoiceMaxPcmBytes) {
        throw FormatError("录音必须是最长 30 秒的单声道 PCM16 音频");
    }
}

std::vector<float> decodeVoicePcm(ByteView pcm) {
    checkVoicePcm(pcm);
    std::vector<float> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Example: bytes 0x00 0x80 give 0x8000, which becomes -32,768 and then -1.0.
        const auto value = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
        samples[i] = static_cast<float>(value / 32768.0);
    }
    return samples;
}

}  // namespace hushwren
