#include "services/voice/voice_effect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "services/voice/audio_scrub.h"
#include "services/voice/voice_pcm.h"
#include "services/voice/voice_resample.h"
#include "services/voice/voice_stretch.h"
#include "services/voice/voice_wav.h"

namespace hushwren {

double voiceHighPassCoefficient() { return std::exp(-0.035342917352885174); }

double voiceLowPassFactor() { return 1.0 - std::exp(-2.2776546738526); }

double chooseVoiceShift(const std::function<std::uint64_t(std::uint64_t)>& randomBelow) {
    constexpr std::uint64_t kUnitSteps = std::uint64_t{1} << 53;
    const double u = static_cast<double>(randomBelow(kUnitSteps)) / static_cast<double>(kUnitSteps);
    const bool up = randomBelow(2) == 1;
    const double semitones = u * 2 + 3;
    return up ? semitones : -semitones;
}

double chooseVoiceShift() {
    return chooseVoiceShift([](std::uint64_t bound) { return randomBelow(bound); });
}

double shapeVoice(std::span<float> samples) {
    const double a = voiceHighPassCoefficient();
    const double b = voiceLowPassFactor();
    const long n = static_cast<long>(samples.size());
    double hp = 0.0;
    double lp = 0.0;
    double previous = 0.0;
    double peak = 0.0;
    for (long i = 0; i < n; ++i) {
        const double x = samples[i];
        hp = (hp + x - previous) * a;
        previous = x;
        lp = lp + (hp - lp) * b;
        const double g = std::min(static_cast<double>(std::min(i, n - 1 - i)) / kVoiceFadeSamples, 1.0);
        const float y = static_cast<float>(g * lp);
        samples[i] = y;
        peak = std::max(peak, static_cast<double>(std::abs(y)));
    }
    return peak;
}

void limitVoicePeak(std::span<float> samples, double peak) {
    if (!(peak > kVoicePeakLimit)) return;
    const double scale = kVoicePeakLimit / peak;
    for (float& s : samples) s = static_cast<float>(static_cast<double>(s) * scale);
}

Bytes transformVoicePcm(ByteView pcm, double semitones) {
    if (!std::isfinite(semitones) || std::abs(semitones) < 3 || std::abs(semitones) > 5) {
        throw std::invalid_argument("Voice pitch shift must be between 3 and 5 semitones");
    }
    checkVoicePcm(pcm);
    const std::size_t n = pcm.size() / 2;
    if (n < kVoiceMinSamples) throw FormatError("录音太短，请重新录制");
    const double ratio = std::pow(2.0, semitones / 12.0);

    // The stretch reads the recording in place (as the decoder's values) and hands its output to
    // the resampler as it becomes final, so neither the decoded nor the stretched signal is ever
    // held whole; both streams zero what they held.
    StretchStream stretched(StretchInput::pcm16(pcm), ratio);
    const SincResampler resampler(ratio);
    std::vector<float> shifted(n);
    SampleScrubber scrubShifted(shifted);
    const long length = stretched.target();
    std::size_t produced = 0;
    auto lastTap = [&](std::size_t i) { return std::min(length - 1, resampler.firstTap(i) + kResampleTaps - 1); };
    auto produce = [&](std::size_t end) {
        if (end > produced) {
            resampler.produce(stretched.window(), stretched.windowStart(), length, produced, end,
                              shifted.data() + produced);
            produced = end;
        }
        if (produced < n) stretched.release(std::clamp(resampler.firstTap(produced), 0L, length - 1));
    };
    for (;;) {
        std::size_t end = produced;
        constexpr std::size_t block = SincResampler::kBlock;
        while (end + block <= n && lastTap(end + block - 1) < stretched.finalEnd()) end += block;
        produce(end);
        if (stretched.done()) break;
        stretched.hop();
    }
    produce(n);

    const double peak = shapeVoice(shifted);
    limitVoicePeak(shifted, peak);
    return encodeVoiceWav(shifted);
}

}  // namespace hushwren
