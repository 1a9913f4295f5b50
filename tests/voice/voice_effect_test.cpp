// The voice effect end to end: shift limits, the too-short rule, silence at both ends, peak
// limiting, pitch moved by the ratio with the duration kept, agreement of the streamed effect
// with its steps composed one by one, and the random choice of the shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/primitives.h"
#include "services/voice/voice_effect.h"
#include "services/voice/voice_pcm.h"
#include "services/voice/voice_resample.h"
#include "services/voice/voice_stretch.h"
#include "services/voice/voice_wav.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

template <typename Error, typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Frequency of the strongest component between 200 and 800 Hz, to about 0.1 Hz: a coarse scan
// of the spectrum, then a finer one around the best bin.
double dominantHz(const std::vector<int>& samples) {
    auto power = [&](double hz) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double a = 2 * std::numbers::pi * hz * i / 16000.0;
            re += samples[i] * std::cos(a);
            im += samples[i] * std::sin(a);
        }
        return re * re + im * im;
    };
    auto scan = [&](double from, double to, double step) {
        double best = from, bestPower = -1;
        for (double hz = from; hz <= to; hz += step) {
            const double p = power(hz);
            if (p > bestPower) {
                bestPower = p;
                best = hz;
            }
        }
        return best;
    };
    const double coarse = scan(200, 800, 3);
    return scan(coarse - 3, coarse + 3, 0.1);
}

TEST(VoiceEffect, FilterCoefficients) {
    EXPECT_NEAR(voiceHighPassCoefficient(), 0.965274, 5e-7);
    EXPECT_NEAR(voiceHighPassCoefficient(), std::exp(-2 * std::numbers::pi * 90 / 16000), 1e-15);
    EXPECT_NEAR(voiceLowPassFactor(), 0.897476, 5e-7);
    EXPECT_NEAR(voiceLowPassFactor(), 1 - std::exp(-2 * std::numbers::pi * 5800 / 16000), 1e-15);
}

TEST(VoiceEffect, ShiftMustBeBetweenThreeAndFiveSemitones) {
    const Bytes pcm = test::noisePcm(1600, 5);
    const double rejected[] = {2.9, -2.9, 5.1, -5.1, 0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double shift : rejected) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { transformVoicePcm(pcm, shift); }),
                  "Voice pitch shift must be between 3 and 5 semitones")
            << shift;
    }
    for (double shift : {-5.0, -3.0, 3.0, 5.0}) {
        const Bytes wav = transformVoicePcm(pcm, shift);
        EXPECT_EQ(wav.size(), 3244u) << shift;
        EXPECT_EQ(voiceWavDurationMs(wav), 100) << shift;
    }
}

TEST(VoiceEffect, RecordingMustBeMonoPcm16OfAtLeastATenthOfASecond) {
    EXPECT_EQ(messageOf<FormatError>([] { transformVoicePcm(test::noisePcm(1599, 1), 4); }), "录音太短，请重新录制");
    const Bytes bad[] = {Bytes{}, Bytes(3201, 0), Bytes(960002, 0)};
    for (const Bytes& pcm : bad) {
        EXPECT_EQ(messageOf<FormatError>([&] { transformVoicePcm(pcm, 4); }), "录音必须是最长 30 秒的单声道 PCM16 音频")
            << pcm.size();
        EXPECT_EQ(messageOf<FormatError>([&] { decodeVoicePcm(pcm); }), "录音必须是最长 30 秒的单声道 PCM16 音频");
    }
    EXPECT_EQ(decodeVoicePcm(Bytes(960000, 0)).size(), 480000u);
    const auto decoded = decodeVoicePcm(test::pcmFromValues({-32768, 32767, 1, -1, 0}));
    EXPECT_EQ(decoded, (std::vector<float>{-1.0f, 32767 / 32768.0f, 1 / 32768.0f, -1 / 32768.0f, 0.0f}));
}

TEST(VoiceEffect, FirstAndLastSamplesAreSilent) {
    for (double shift : {-5.0, -3.5, 3.0, 4.25, 5.0}) {
        const auto values = test::wavValues(transformVoicePcm(test::noisePcm(4000, 9, 1.0), shift));
        EXPECT_EQ(values.front(), 0) << shift;
        EXPECT_EQ(values.back(), 0) << shift;
        EXPECT_NE(values[80], 0) << shift;  // the fade is over after 80 samples
    }
}

TEST(VoiceEffect, PeakAboveTheLimitScalesEverySampleToIt) {
    auto peakOf = [](const std::vector<float>& s) {
        double peak = 0;
        for (float v : s) peak = std::max(peak, static_cast<double>(std::abs(v)));
        return peak;
    };
    std::vector<float> atLimit = {0.95f, -0.5f, 0.25f};
    limitVoicePeak(atLimit, peakOf(atLimit));
    EXPECT_EQ(atLimit, (std::vector<float>{0.95f, -0.5f, 0.25f}));

    std::vector<float> loud = {1.9f, -0.6f, 0.3f, -1.9f};
    limitVoicePeak(loud, peakOf(loud));
    EXPECT_EQ(loud, (std::vector<float>{0.95f, -0.3f, 0.15f, -0.95f}));

    // A full-scale square wave comes out with its peak at exactly 0.95.
    std::vector<int> square(8000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? 32767 : -32768;
    const auto values = test::wavValues(transformVoicePcm(test::pcmFromValues(square), 3));
    int peak = 0;
    for (int v : values) peak = std::max(peak, std::abs(v));
    EXPECT_EQ(peak, 31129);  // round(0.95f × 32,767)
}

TEST(VoiceEffect, PitchMovesByTheRatioWhileTheDurationStays) {
    const Bytes tone = test::tonePcm(440, 16000);
    for (double shift : {-5.0, -3.0, 3.0, 4.5, 5.0}) {
        const Bytes wav = transformVoicePcm(tone, shift);
        EXPECT_EQ(voiceWavDurationMs(wav), 1000) << shift;
        const auto values = test::wavValues(wav);
        ASSERT_EQ(values.size(), 16000u);
        const std::vector<int> middle(values.begin() + 4000, values.end() - 4000);
        const double expected = 440 * std::pow(2.0, shift / 12);
        EXPECT_NEAR(dominantHz(middle), expected, expected * 0.004) << shift;
    }
}

TEST(VoiceEffect, EqualsItsStepsComposedOneByOne) {
    // The effect streams the stretch into the resampler; composing the public steps on whole
    // buffers must give the same bytes.
    struct Case {
        std::size_t samples;
        double shift;
    };
    // The longest recording too: hundreds of chunks resampled by two threads.
    const Case cases[] = {{1600, 5}, {1600, -5}, {5001, 3}, {5001, -4.75}, {48000, 4.2}, {48000, -3}, {480000, 4.9}};
    std::uint32_t seed = 21;
    for (const Case& c : cases) {
        const Bytes pcm = test::noisePcm(c.samples, seed++, 0.6);
        const double ratio = std::pow(2.0, c.shift / 12);
        const auto stretched = _stretch(decodeVoicePcm(pcm), ratio);
        auto shifted = resampleVoice(stretched, c.samples, ratio);
        limitVoicePeak(shifted, shapeVoice(shifted));
        EXPECT_EQ(transformVoicePcm(pcm, c.shift), encodeVoiceWav(shifted)) << c.samples << " " << c.shift;
    }
}

TEST(VoiceEffect, OutputIsTheSameOnEveryBuild) {
    // Pinned digests of two seconds of a triangle wave with noise (made without floating-point
    // maths, so the input is the same everywhere): a change of summation order, of the rounding of
    // a step, or a maths library that differs in the last bit shows up here.
    struct Case {
        double shift;
        const char* sha256;
    };
    const Case cases[] = {
        {5.0, "bcdd73418c84cb23d9d3e6bf34dfaeeb27c683b1646160587e2494f086748012"},
        {-5.0, "8f0c1a6b63f6ac9f730a765f200edd7c6e85f7dc1207978ad7328174a2011ebb"},
        {3.7, "f174036c2f8dd9c767ec1bc913ad3e378594d0f42ec8cfe2c8bdadca3d6ed43d"},
    };
    std::vector<int> values(32000);
    std::uint32_t seed = 77;
    for (std::size_t i = 0; i < values.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        values[i] = (std::abs(static_cast<int>(i % 73) - 36) - 18) * 700 + static_cast<int>(seed >> 20) - 2048;
    }
    const Bytes pcm = test::pcmFromValues(values);
    for (const Case& c : cases) {
        const Bytes digest = sha256(transformVoicePcm(pcm, c.shift));
        std::string hex;
        for (std::uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(hex, c.sha256) << c.shift;
    }
}

TEST(VoiceEffect, ShiftIsThreeToFiveSemitonesUpOrDown) {
    struct Case {
        std::uint64_t unit;  // what the source returns for the 53-bit fraction
        std::uint64_t sign;  // and for the coin
        double shift;
    };
    constexpr std::uint64_t kTop = (std::uint64_t{1} << 53) - 1;
    const Case cases[] = {{0, 0, -3.0}, {0, 1, 3.0}, {std::uint64_t{1} << 52, 1, 4.0}, {kTop, 1, 5 - std::ldexp(1, -52)},
                          {kTop, 0, -(5 - std::ldexp(1, -52))}};
    for (const Case& c : cases) {
        std::vector<std::uint64_t> bounds;
        const double shift = chooseVoiceShift([&](std::uint64_t bound) {
            bounds.push_back(bound);
            return bound == 2 ? c.sign : c.unit;
        });
        EXPECT_EQ(shift, c.shift);
        EXPECT_EQ(bounds, (std::vector<std::uint64_t>{std::uint64_t{1} << 53, 2}));
    }

    bool up = false, down = false;
    for (int i = 0; i < 200; ++i) {
        const double shift = chooseVoiceShift();
        EXPECT_GE(std::abs(shift), 3.0);
        EXPECT_LT(std::abs(shift), 5.0);
        (shift > 0 ? up : down) = true;
    }
    EXPECT_TRUE(up && down);
}

}  // namespace
}  // namespace hushwren
