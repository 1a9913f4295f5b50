// The windowed-sinc resampler: argument checks, edge samples reused at both ends, and bit-for-bit
// agreement with a plain transcription of the algorithm (the library's is vectorised).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "services/voice/voice_resample.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

// Builds 256 phases of 64 taps of a windowed sinc and scales each row to sum to 1. The cutoff fc =
// 0.45 / max(ratio, 1) falls only when ratio exceeds 1, e.g. 0.45 / 3.7 ≈ 0.1216.
std::vector<float> referenceResample(const std::vector<float>& x, std::size_t count, double ratio) {
    constexpr double pi = std::numbers::pi;
    const double fc = 0.45 / std::max(ratio, 1.0);
    std::vector<double> table(256 * 64);
    for (int p = 0; p < 256; ++p) {
        double sum = 0;
        for (int j = 0; j < 64; ++j) {
            // Tap j sits at offset j − 31 from the integer input position, moved by the phase
            // fraction p/256. With p = 128, tap 31 lies at t = −0.5.
            const double t = j - 31 - p / 256.0;
            // At t = 0 the sinc is 0/0, so its limit 2·fc is used. Within 1e-9 this is only the p
            // = 0, j = 31 tap.
            double h = std::abs(t) >= 1e-9 ? std::sin(2 * pi * fc * t) / (pi * t) : 2 * fc;
            // A Blackman-shaped window over t/32 tapers the sinc toward the ends of the 64 taps.
            h *= 0.42 + 0.5 * std::cos(pi * t / 32) + 0.08 * std::cos(2 * pi * t / 32);
            table[p * 64 + j] = h;
            sum += h;
        }
        for (int j = 0; j < 64; ++j) table[p * 64 + j] /= sum;
    }
    const long len = static_cast<long>(x.size());
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Output i reads input position i·ratio. For example, ratio 0.5 and i = 3 give position
        // 1.5, d = 1 and phase 128.
        const double position = i * ratio;
        const double d = std::floor(position);
        // The clamp keeps the phase in 0…255 should the fraction times 256 round up to 256.
        const int phase = std::clamp(static_cast<int>(std::floor((position - d) * 256)), 0, 255);
        double sum = 0;
        for (int j = 0; j < 64; ++j) {
            // Indices are clamped to 0…len−1, so taps before the start or past the end read the
            // first or last sample. With len = 1, every tap reads x[0].
            sum += static_cast<double>(x[std::clamp(static_cast<long>(d) + j - 31, 0L, len - 1)]) * table[phase * 64 + j];
        }
        out[i] = static_cast<float>(sum);
    }
    return out;
}

TEST(VoiceResample, MatchesThePlainAlgorithmBitForBit) {
    // Inputs shorter than the filter, outputs ending before, at and far beyond the input's end,
    // counts that are and are not multiples of the kernel's block.
    const std::size_t lengths[] = {1, 5, 64, 100, 3001};
    const std::size_t counts[] = {1, 7, 8, 9, 1000, 4003};
    // The ratios lie below, at and above 1, which covers both the case where the cutoff uses 1 and
    // the case where it is divided by the ratio.
    const double ratios[] = {0.5, std::pow(2.0, -5.0 / 12), 1.0, std::pow(2.0, 5.0 / 12), 3.7};
    // The seed advances per length, so each input length gets different noise.
    std::uint32_t seed = 11;
    for (std::size_t n : lengths) {
        const auto x = test::noiseSamples(n, seed++);
        for (std::size_t count : counts) {
            for (double ratio : ratios) {
                const auto got = resampleVoice(x, count, ratio);
                const auto want = referenceResample(x, count, ratio);
                // memcmp on the float bytes demands identical bits, not closeness. A different
                // summation order or precision would fail here.
                EXPECT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0)
                    << "n=" << n << " count=" << count << " ratio=" << ratio;
            }
        }
    }
}

TEST(VoiceResample, TapsBeyondEitherEndReuseTheEdgeSample) {
    // A constant signal stays constant up to the edges; zero padding would halve it there.
    const std::vector<float> x(200, 0.25f);
    // Because every row sums to 1 and edge taps reuse the edge sample, each output is 0.25 up to
    // float rounding.
    for (float v : resampleVoice(x, 200, 1.0)) EXPECT_NEAR(v, 0.25, 1e-9);
    std::vector<float> ramp(200);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 200;
    const auto out = resampleVoice(ramp, 1, 1.0);  // position 0: taps left of it read ramp[0] = 0
    // The taps to the right of position 0 read small positive ramp values, so the result sits
    // slightly above 0, within the tolerance.
    EXPECT_NEAR(out[0], 0.0, 0.02);
}

TEST(VoiceResample, EveryPhaseOfTheTableSumsToOne) {
    for (double ratio : {0.74915, 1.0, 1.33484}) {
        // The library's table uses the reference's layout: kResamplePhases rows of kResampleTaps,
        // indexed p·taps + j.
        const auto table = resampleTable(ratio);
        for (int p = 0; p < kResamplePhases; ++p) {
            double sum = 0;
            for (int j = 0; j < kResampleTaps; ++j) sum += table[p * kResampleTaps + j];
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
    }
}

TEST(VoiceResample, RejectsImpossibleDimensions) {
    const std::vector<float> x(100, 0.1f);
    const std::vector<float> empty;
    struct Case {
        const std::vector<float>* x;
        std::size_t count;
        double ratio;
    };
    // Each case breaks one dimension: empty input, zero count, a count of 960001, or a ratio that
    // is zero, negative, infinite or NaN.
    const Case cases[] = {{&empty, 10, 1.0},
                          {&x, 0, 1.0},
                          {&x, 960001, 1.0},
                          {&x, 10, 0.0},
                          {&x, 10, -1.0},
                          {&x, 10, std::numeric_limits<double>::infinity()},
                          {&x, 10, std::nan("")}};
    for (const Case& c : cases) {
        try {
            resampleVoice(*c.x, c.count, c.ratio);
            // This is reached only if nothing was thrown. An exception of another type escapes and
            // fails the test.
            ADD_FAILURE() << "accepted count=" << c.count << " ratio=" << c.ratio;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid resampling dimensions");
        }
    }
    // A count of 960000 is accepted even with a tiny ratio. The last position, 959999 × 1e-3 ≈
    // 960, lies inside the 2000 input samples.
    EXPECT_EQ(resampleVoice(std::vector<float>(2000, 0.1f), 960000, 1e-3).size(), 960000u);
}

}  // namespace
}  // namespace hushwren
