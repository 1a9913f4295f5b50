// Decoding of a raw recording: mono signed 16-bit little-endian PCM at 16 kHz, at most 30 seconds,
// into 32-bit float samples with full scale ±1.0.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bytes.h"

namespace hushwren {

inline constexpr int kVoiceSampleRate = 16000;
inline constexpr std::size_t kVoiceMaxPcmBytes = 960000;  // 30 s of 16 kHz mono PCM16

// Each sample is the 16-bit value / 32,768. An empty, odd or over-long input raises FormatError
// "录音必须是最长 30 秒的单声道 PCM16 音频". The caller owns (and zeroes) the result.
std::vector<float> decodeVoicePcm(ByteView pcm);

// The decoder's checks alone: raises its FormatError for an empty, odd or over-long input.
void checkVoicePcm(ByteView pcm);

}  // namespace hushwren
