// This module's WAV form: a 44-byte RIFF header (16,000 Hz, mono, 16-bit PCM) followed by the
// samples as signed 16-bit little-endian values; at most 480,000 samples (30 s, 960,044 bytes).
// The encoder writes exactly this form and the validator accepts nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace hushwren {

inline constexpr std::size_t kVoiceWavHeaderBytes = 44;
inline constexpr std::size_t kVoiceWavMaxSamples = 480000;
inline constexpr std::size_t kVoiceWavMaxBytes = kVoiceWavHeaderBytes + 2 * kVoiceWavMaxSamples;

// 1..480,000 samples (else FormatError "语音不能超过 30 秒，请重新录制"), each finite (else
// FormatError "无效音频样本"), clamped to −1..1, × 32,767, rounded half away from zero.
Bytes encodeVoiceWav(std::span<const float> samples);

// Duration in milliseconds, rounded up, of a WAV in exactly this module's form of 46..960,044
// bytes; anything else raises FormatError "无效的变声语音".
std::int64_t voiceWavDurationMs(ByteView wav);

// Whether the 44-byte header matches this module's form for a buffer of wav.size() bytes: the
// four tags, RIFF size + 8 and data size + 44 equal to the size, and the format chunk
// 16, 1, 1, 16,000, 32,000, 2, 16. Needs at least 44 bytes; the size limits are the caller's.
bool hasVoiceWavHeader(ByteView wav);

}  // namespace hushwren
