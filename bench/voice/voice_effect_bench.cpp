// Time to disguise a full 30-second recording (the longest the recorder accepts), for the
// largest shifts up and down: +5 semitones stretches the most, −5 the least. The effect stages
// are timed separately too, so a regression points at its stage.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/bytes.h"
#include "services/voice/voice_effect.h"
#include "services/voice/voice_pcm.h"
#include "services/voice/voice_resample.h"
#include "services/voice/voice_stretch.h"

namespace {

using namespace hushwren;

// 30 s of a voice-like signal: a gliding fundamental with harmonics, syllable envelope and noise.
Bytes thirtySecondRecording() {
    constexpr int kSamples = 480000;
    Bytes pcm(kSamples * 2);
    std::uint32_t noise = 12345;
    double phase = 0;
    for (int i = 0; i < kSamples; ++i) {
        const double t = i / 16000.0;
        phase += 2 * std::numbers::pi * (140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 16000.0;
        const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.1 * t);
        noise = noise * 1664525u + 1013904223u;
        const double v = envelope * (0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase)) +
                         0.02 * ((noise >> 8) / 16777216.0 - 0.5);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
        pcm[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
    }
    return pcm;
}

void BM_TransformVoice30s(benchmark::State& state) {
    const Bytes pcm = thirtySecondRecording();
    const double semitones = static_cast<double>(state.range(0));
    for (auto _ : state) {
        Bytes wav = transformVoicePcm(pcm, semitones);
        benchmark::DoNotOptimize(wav.data());
        benchmark::ClobberMemory();
    }
}
// The effect resamples on a helper thread as well: the processor time counts every thread.
BENCHMARK(BM_TransformVoice30s)->Arg(5)->Arg(-5)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Stretch30s(benchmark::State& state) {
    const std::vector<float> x = decodeVoicePcm(thirtySecondRecording());
    const double ratio = std::pow(2.0, static_cast<double>(state.range(0)) / 12.0);
    for (auto _ : state) {
        std::vector<float> out = _stretch(x, ratio);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Stretch30s)->Arg(5)->Arg(-5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Resample30s(benchmark::State& state) {
    const double ratio = std::pow(2.0, static_cast<double>(state.range(0)) / 12.0);
    const std::vector<float> x = _stretch(decodeVoicePcm(thirtySecondRecording()), ratio);
    for (auto _ : state) {
        std::vector<float> out = resampleVoice(x, 480000, ratio);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Resample30s)->Arg(5)->Arg(-5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
