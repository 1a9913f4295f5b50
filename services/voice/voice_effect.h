// The voice disguise: the pitch moves by 3 to 5 semitones up or down while the duration stays,
// then the sound is band-limited (90 Hz high-pass, 5,800 Hz low-pass), faded in and out over
// 80 samples, limited to a peak of 0.95 and written as this module's WAV form.
//
// Pure and deterministic for a given input and shift; only chooseVoiceShift draws randomness.
// Every buffer that held audio is zeroed before returning, also on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/bytes.h"

namespace hushwren {

inline constexpr std::size_t kVoiceMinSamples = 1600;  // 0.1 s
inline constexpr long kVoiceFadeSamples = 80;         // 5 ms
inline constexpr double kVoicePeakLimit = 0.95;

// e^(−2π·90/16,000) and 1 − e^(−2π·5,800/16,000).
double voiceHighPassCoefficient();
double voiceLowPassFactor();

// Draws u uniformly from [0, 1) (53 bits) and a fair boolean from randomBelow; the shift is
// u × 2 + 3 semitones, negated when the boolean is false. randomBelow(bound) must return a uniform
// integer in [0, bound); the default is the secure generator.
double chooseVoiceShift(const std::function<std::uint64_t(std::uint64_t)>& randomBelow);
double chooseVoiceShift();

// PCM16 mono 16 kHz → WAV, pitch moved by semitones (finite, 3 ≤ |semitones| ≤ 5, otherwise
// std::invalid_argument "Voice pitch shift must be between 3 and 5 semitones"). Raises the
// decoder's FormatError, and "录音太短，请重新录制" below 1,600 samples.
Bytes transformVoicePcm(ByteView pcm, double semitones);

// One pass of high-pass, low-pass and fade over the samples, from zero filter state; returns the
// largest absolute output value.
double shapeVoice(std::span<float> samples);

// The same pass over a signal of count samples handed over in consecutive pieces, in order.
class VoiceShaper {
public:
    explicit VoiceShaper(std::size_t count);
    // The next samples.size() samples of the signal, shaped in place.
    void shape(std::span<float> samples);
    // The largest absolute output value so far.
    [[nodiscard]] double peak() const { return _peak; }

private:
    double _a;
    double _b;
    long _n;
    long _next = 0;
    double _hp = 0.0;
    double _lp = 0.0;
    double _previous = 0.0;
    double _peak = 0.0;
};

// Scales every sample by 0.95 / peak when peak > 0.95.
void limitVoicePeak(std::span<float> samples, double peak);

}  // namespace hushwren
